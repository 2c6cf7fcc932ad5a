/*
 * Wraps SQLite's C handles in owning C++ objects that report errors as juce::Result or a stored
 * code. A Database opens the connection and prepares Statements on it; values are bound by index,
 * then step() walks the rows or run() executes once and rewinds for the next use. Column readers
 * are for the row on which step() last returned true. A Transaction brackets several such calls
 * and rolls back unless commit() succeeded.
 */
#include "archive/Sqlite.h"

#include <sqlite3.h>

namespace sqlite
{
Database::~Database()
{
    close();
}

Database::Database (Database&& other) noexcept : db (other.db)
{
    // Leaves the source empty, so its destructor does not close the handle that moved here.
    other.db = nullptr;
}

Database& Database::operator= (Database&& other) noexcept
{
    if (this != &other)
    {
        close();
        db = other.db;
        other.db = nullptr;
    }
    return *this;
}

juce::Result Database::open (const juce::File& file, bool create, int busyTimeoutMs)
{
    close();
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2 (file.getFullPathName().toRawUTF8(), &db, flags, nullptr);
    if (rc != SQLITE_OK)
    {
        // SQLite usually hands back a handle even when opening fails: it holds the error text and
        // must still be closed. Without a handle, the text comes from the code alone.
        const auto message = db != nullptr ? juce::String (sqlite3_errmsg (db)) : juce::String (sqlite3_errstr (rc));
        close();
        return juce::Result::fail (message);
    }
    sqlite3_extended_result_codes (db, 1);
    sqlite3_busy_timeout (db, busyTimeoutMs);
    return juce::Result::ok();
}

void Database::close()
{
    if (db != nullptr)
        sqlite3_close_v2 (db);
    db = nullptr;
}

juce::Result Database::exec (const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec (db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return juce::Result::ok();
    // On a closed database SQLite sets no message, so lastError() supplies the text.
    const juce::String text = message != nullptr ? juce::String (message) : lastError();
    sqlite3_free (message);
    return juce::Result::fail (text);
}

Statement Database::prepare (const char* sql)
{
    return Statement (db, sql);
}

juce::String Database::lastError() const
{
    return db != nullptr ? juce::String (sqlite3_errmsg (db)) : juce::String ("the archive is not open");
}

juce::int64 Database::lastInsertId() const
{
    return sqlite3_last_insert_rowid (db);
}

int Database::changes() const
{
    return sqlite3_changes (db);
}

Statement::Statement (sqlite3* d, const char* sql) : db (d)
{
    if (db != nullptr)
        lastCode = sqlite3_prepare_v2 (db, sql, -1, &stmt, nullptr);
    else
        lastCode = SQLITE_MISUSE;
}

Statement::~Statement()
{
    sqlite3_finalize (stmt);
}

Statement::Statement (Statement&& other) noexcept : db (other.db), stmt (other.stmt), lastCode (other.lastCode)
{
    other.stmt = nullptr;
}

Statement& Statement::operator= (Statement&& other) noexcept
{
    if (this != &other)
    {
        sqlite3_finalize (stmt);
        db = other.db;
        stmt = other.stmt;
        lastCode = other.lastCode;
        other.stmt = nullptr;
    }
    return *this;
}

Statement& Statement::bind (int index, juce::int64 value)
{
    sqlite3_bind_int64 (stmt, index, value);
    return *this;
}

Statement& Statement::bind (int index, const juce::String& text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's string may go before
    // the statement runs.
    sqlite3_bind_text (stmt, index, text.toRawUTF8(), -1, SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind (int index, const juce::MemoryBlock& blob)
{
    sqlite3_bind_blob (stmt, index, blob.getData(), (int) blob.getSize(), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bindNull (int index)
{
    sqlite3_bind_null (stmt, index);
    return *this;
}

// False means either no more rows or an error; lastCode tells them apart.
bool Statement::step()
{
    if (stmt == nullptr)
        return false;
    lastCode = sqlite3_step (stmt);
    return lastCode == SQLITE_ROW;
}

juce::Result Statement::run()
{
    if (stmt == nullptr)
        return juce::Result::fail (db != nullptr ? juce::String (sqlite3_errmsg (db)) : juce::String ("the archive is not open"));
    step();
    // A row counts as success too, so SQL that returns one can be run for its effect; the row
    // itself is dropped by the reset.
    const bool good = lastCode == SQLITE_DONE || lastCode == SQLITE_ROW;
    const auto message = good ? juce::String() : juce::String (sqlite3_errmsg (db));
    sqlite3_reset (stmt);
    return good ? juce::Result::ok() : juce::Result::fail (message);
}

void Statement::reset()
{
    // Rewinding alone keeps the bound values, as after run(); clearing them makes each parameter
    // NULL until bound again.
    sqlite3_reset (stmt);
    sqlite3_clear_bindings (stmt);
}

juce::int64 Statement::int64 (int column) const
{
    return sqlite3_column_int64 (stmt, column);
}

juce::String Statement::text (int column) const
{
    const auto* t = sqlite3_column_text (stmt, column);
    // NULL reads as an empty string; isNull() tells the two apart.
    return t != nullptr ? juce::String (juce::CharPointer_UTF8 ((const char*) t)) : juce::String();
}

juce::MemoryBlock Statement::blob (int column) const
{
    const void* data = sqlite3_column_blob (stmt, column);
    return juce::MemoryBlock (data, (size_t) sqlite3_column_bytes (stmt, column));
}

bool Statement::isNull (int column) const
{
    return sqlite3_column_type (stmt, column) == SQLITE_NULL;
}

Transaction::Transaction (Database& database) : db (database)
{
    // IMMEDIATE takes the write lock here, so a busy database shows up at the start and not at a
    // write halfway through.
    beginResult = db.exec ("BEGIN IMMEDIATE");
    open = beginResult.wasOk();
}

Transaction::~Transaction()
{
    if (open)
        db.exec ("ROLLBACK");
}

juce::Result Transaction::commit()
{
    if (! open)
        return beginResult;
    auto result = db.exec ("COMMIT");
    // A failed COMMIT leaves open set, so the destructor still rolls back.
    if (result.wasOk())
        open = false;
    return result;
}
} // namespace sqlite
