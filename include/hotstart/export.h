#pragma once
// What libhotstart exports. The system is built with hidden visibility, so a
// class or function of the public headers is seen by the player, a host or a
// game's code only when it is marked:
//
//   class HOTSTART_API ResMgr : public SceneSingleton<ResMgr> { ... };   // the whole class
//   HOTSTART_API void DontDestroyOnLoad(Object* object);                  // one function
//
// A marked class exports its members, its type information and its virtual
// table. A marked class template makes each instantiation over exported types
// one object across the library and every module that uses it, static data
// members included (Singleton<T>::instance_), so a game's code and the
// library see the same singletons.

// The compiler: GCC before 13 destroys the temporaries of a co_yield
// expression twice (a routine that yields a nested routine made from a
// lambda holding a shared_ptr, or given a std::function by value, frees them
// twice: heap-use-after-free). Every public header includes this one, so a
// game or host built with it stops here, whatever its build reads the flags
// from (find_package refuses it at configure time as well).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
static_assert(__GNUC__ >= 13, "hotstart cannot be used with GCC " __VERSION__
              ": it destroys co_yield temporaries twice, which corrupts memory in routines. Build with clang "
              "(CXX=clang++; Debian: apt-get install clang) or GCC 13 or later.");
#endif

#if defined(__GNUC__) || defined(__clang__)
#define HOTSTART_API __attribute__((visibility("default")))
#else
#define HOTSTART_API
#endif
