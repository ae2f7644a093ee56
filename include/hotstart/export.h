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

#if defined(__GNUC__) || defined(__clang__)
#define HOTSTART_API __attribute__((visibility("default")))
#else
#define HOTSTART_API
#endif
