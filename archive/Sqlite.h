#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// A small owner of SQLite's C API: a connection, a prepared statement and a
// write transaction, each closed by its destructor. Errors come back as
// juce::Result with SQLite's own message, never as exceptions, so that a full
// disk or a locked file is something the caller says, not a crash.
namespace sqlite
{
class Statement;

class Database
{
public:
    Database() = default;
    ~Database();
    Database (Database&&) noexcept;
    Database& operator= (Database&&) noexcept;
    Database (const Database&) = delete;
    Database& operator= (const Database&) = delete;

    // Opens (and with `create`, makes) the file. A busy timeout is set at
    // once: the window and keltoutil may write at the same moment.
    juce::Result open (const juce::File& file, bool create, int busyTimeoutMs = 10000);
    void close();
    bool isOpen() const { return db != nullptr; }

    juce::Result exec (const char* sql);
    Statement prepare (const char* sql);
    juce::String lastError() const;
    juce::int64 lastInsertId() const;
    int changes() const;
    sqlite3* handle() const { return db; }

private:
    sqlite3* db = nullptr;
};

class Statement
{
public:
    Statement() = default;
    Statement (sqlite3* db, const char* sql);
    ~Statement();
    Statement (Statement&&) noexcept;
    Statement& operator= (Statement&&) noexcept;
    Statement (const Statement&) = delete;
    Statement& operator= (const Statement&) = delete;

    bool ok() const { return stmt != nullptr; }
    Statement& bind (int index, juce::int64 value);
    Statement& bind (int index, int value) { return bind (index, (juce::int64) value); }
    Statement& bind (int index, const juce::String& text);
    Statement& bind (int index, const juce::MemoryBlock& blob);
    Statement& bindNull (int index);

    // One step: true while there is a row; false when done or failed
    // (failed() says which).
    bool step();
    // Runs a statement that returns no rows; its result.
    juce::Result run();
    void reset();
    bool failed() const { return lastCode != 0 && lastCode != 100 && lastCode != 101; }
    int code() const { return lastCode; }

    juce::int64 int64 (int column) const;
    juce::String text (int column) const;
    juce::MemoryBlock blob (int column) const;
    bool isNull (int column) const;

private:
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int lastCode = 0;
};

// BEGIN IMMEDIATE: takes the write lock at the start (waiting up to the
// busy timeout), so two writers never deadlock halfway. Rolled back unless
// commit() succeeded.
class Transaction
{
public:
    explicit Transaction (Database& database);
    ~Transaction();
    juce::Result begun() const { return beginResult; }
    juce::Result commit();

private:
    Database& db;
    juce::Result beginResult = juce::Result::ok();
    bool open = false;
};
} // namespace sqlite
