/*
 * Keeps typed key/value settings in one SQLite table inside the application's data folder. The
 * setters go through Store, the getters through Load and the deletions through Exec; each of these
 * takes the shared mutex, has Open supply the connection and runs one prepared statement. Failures
 * do not reach the caller as errors: a read gives its default, and a write or deletion that fails
 * is logged and dropped. The connection opens on first use and again after Close, so no setup call
 * is needed.
 */
#include "hotstart/engine/preferences.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "hotstart/engine/application.h"
#include "hotstart/engine/log.h"

namespace hotstart {

namespace engine {

namespace {

// These numbers are stored in the type column. Renumbering them would make existing entries fail
// the type check in Load and read as their defaults.
enum class ValueType { Int = 0, Float = 1, String = 2 };

struct Database {
    sqlite3* db = nullptr;
    std::string path;
    std::mutex mutex;
    ~Database() { Close(); }
    void Close() {
        if (db) sqlite3_close(db);
        db = nullptr;
        path.clear();
    }
};

Database& Db() {
    static Database database;
    return database;
}

// Finalizes on scope exit, early returns included. Users declare it after the lock guard, so it is
// destroyed first, while the mutex is still held; sqlite3_close refuses a connection that has
// unfinalized statements.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() {
        if (stmt) sqlite3_finalize(stmt);
    }
};

void LogFailure(const char* what, sqlite3* db) {
    Debug::LogError(std::string("Preferences ") + what + " failed: " + (db ? sqlite3_errmsg(db) : "no database"));
}

// Opens (or reopens for a changed data folder); call with the mutex held.
sqlite3* Open() {
    auto& d = Db();
    std::string path = (std::filesystem::path(Application::persistentDataPath()) / "prefs.sqlite").string();
    // The path is compared on each call, so a changed data folder closes the old database and
    // opens the one in the new folder.
    if (d.db && d.path == path) return d.db;
    d.Close();
    std::error_code ec;
    // SQLite creates a missing database file but not missing folders. An error here is not
    // reported by itself; it shows up as a failed open.
    std::filesystem::create_directories(Application::persistentDataPath(), ec);
    if (sqlite3_open(path.c_str(), &d.db) != SQLITE_OK) {
        // Logged before Close, because the message is read from the handle. A failed sqlite3_open
        // usually still leaves a handle that has to be closed.
        LogFailure("open", d.db);
        d.Close();
        return nullptr;
    }
    // Waits up to 2000 ms for another connection's lock before giving up. Set before the setup
    // statements, which may meet such a lock too.
    sqlite3_busy_timeout(d.db, 2000);
    const char* setup =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
        "CREATE TABLE IF NOT EXISTS prefs (key TEXT PRIMARY KEY, type INTEGER NOT NULL, value);";
    if (sqlite3_exec(d.db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
        LogFailure("setup", d.db);
        d.Close();
        return nullptr;
    }
    // Recorded only once setup has succeeded, so a matching path means the table is there.
    d.path = path;
    return d.db;
}

template <class Bind>
void Store(const std::string& key, ValueType type, Bind bind) {
    auto& d = Db();
    std::lock_guard<std::mutex> lock(d.mutex);
    sqlite3* db = Open();
    if (!db) return;
    Statement s;
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO prefs (key, type, value) VALUES (?1, ?2, ?3)", -1,
                           &s.stmt, nullptr) != SQLITE_OK) {
        LogFailure("prepare", db);
        return;
    }
    sqlite3_bind_text(s.stmt, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(s.stmt, 2, int(type));
    // The caller's bind fills parameter 3, the value. As key is the primary key, the row replaces
    // an earlier one of any type.
    bind(s.stmt);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) LogFailure("write", db);
}

template <class Read, class T>
T Load(const std::string& key, ValueType type, T fallback, Read read) {
    auto& d = Db();
    std::lock_guard<std::mutex> lock(d.mutex);
    sqlite3* db = Open();
    if (!db) return fallback;
    Statement s;
    if (sqlite3_prepare_v2(db, "SELECT type, value FROM prefs WHERE key = ?1", -1, &s.stmt, nullptr) != SQLITE_OK) {
        LogFailure("prepare", db);
        return fallback;
    }
    sqlite3_bind_text(s.stmt, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) return fallback;
    // No conversion between types: after SetInt("volume", 3) the stored type is 0, so
    // GetFloat("volume", 0.5f) expects 1 and returns 0.5.
    if (sqlite3_column_int(s.stmt, 0) != int(type)) return fallback;
    // Columns count from 0 while parameters count from 1, so the readers take the value from
    // column 1. The result is a copy, made before the statement is finalized.
    return read(s.stmt);
}

void Exec(const char* sql, const std::string* key) {
    auto& d = Db();
    std::lock_guard<std::mutex> lock(d.mutex);
    sqlite3* db = Open();
    if (!db) return;
    Statement s;
    if (sqlite3_prepare_v2(db, sql, -1, &s.stmt, nullptr) != SQLITE_OK) {
        LogFailure("prepare", db);
        return;
    }
    if (key) sqlite3_bind_text(s.stmt, 1, key->data(), int(key->size()), SQLITE_TRANSIENT);
    // Deleting a key that does not exist also ends in SQLITE_DONE and logs nothing.
    if (sqlite3_step(s.stmt) != SQLITE_DONE) LogFailure("delete", db);
}

}  // namespace

void Preferences::SetInt(const std::string& key, int value) {
    Store(key, ValueType::Int, [&](sqlite3_stmt* s) { sqlite3_bind_int(s, 3, value); });
}
int Preferences::GetInt(const std::string& key, int defaultValue) {
    return Load(key, ValueType::Int, defaultValue, [](sqlite3_stmt* s) { return sqlite3_column_int(s, 1); });
}
void Preferences::SetFloat(const std::string& key, float value) {
    Store(key, ValueType::Float, [&](sqlite3_stmt* s) { sqlite3_bind_double(s, 3, double(value)); });
}
float Preferences::GetFloat(const std::string& key, float defaultValue) {
    return Load(key, ValueType::Float, defaultValue,
                [](sqlite3_stmt* s) { return float(sqlite3_column_double(s, 1)); });
}
void Preferences::SetString(const std::string& key, const std::string& value) {
    Store(key, ValueType::String,
          [&](sqlite3_stmt* s) { sqlite3_bind_text(s, 3, value.data(), int(value.size()), SQLITE_TRANSIENT); });
}
std::string Preferences::GetString(const std::string& key, const std::string& defaultValue) {
    return Load(key, ValueType::String, defaultValue, [](sqlite3_stmt* s) {
        // The text is fetched before its byte count, so the count belongs to the UTF-8 form.
        // Passing the length keeps NUL bytes inside a value.
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        return std::string(text ? text : "", size_t(sqlite3_column_bytes(s, 1)));
    });
}
// True for an entry of any type, so a getter of another type can still return its default for this
// key.
bool Preferences::HasKey(const std::string& key) {
    auto& d = Db();
    std::lock_guard<std::mutex> lock(d.mutex);
    sqlite3* db = Open();
    if (!db) return false;
    Statement s;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM prefs WHERE key = ?1", -1, &s.stmt, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_text(s.stmt, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    return sqlite3_step(s.stmt) == SQLITE_ROW;
}
void Preferences::DeleteKey(const std::string& key) { Exec("DELETE FROM prefs WHERE key = ?1", &key); }
void Preferences::DeleteAll() { Exec("DELETE FROM prefs", nullptr); }
void Preferences::Close() {
    auto& d = Db();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.Close();
}

}  // namespace engine

}  // namespace hotstart
