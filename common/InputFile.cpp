/*
 * Loads a named file whole into memory under a size limit, and answers for paths whether they
 * exist, are folders or can be listed. A load checks the path, opens it, checks the open
 * descriptor again, then reads in a loop that stops one byte past the limit. Refusals are sentence
 * endings such as "does not exist", which the caller puts after the file's name. Thin wrappers
 * over the system calls, one set for Windows and one for POSIX, let the checks and the read loop
 * be written once.
 */
#include "common/InputFile.h"

#include "common/SafeFile.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
 #include <fcntl.h>
 #include <io.h>
 #include <sys/stat.h>
#else
 #include <dirent.h>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace kelto::files
{
namespace
{
juce::String sizeText (juce::int64 bytes)
{
    return juce::File::descriptionOfSizeInBytes (bytes);
}

// "65,537 bytes"
juce::String exactBytes (juce::int64 bytes)
{
    auto digits = juce::String (bytes);
    // Works from the right, so a comma already inserted never shifts the places still to come:
    // 1234567 becomes 1234,567 at 4, then 1,234,567 at 1.
    for (int at = digits.length() - 3; at > 0; at -= 3)
        digits = digits.substring (0, at) + "," + digits.substring (at);
    return digits + " bytes";
}

#ifdef _WIN32
using Stat = struct _stat64;
int statOf (const std::string& path, Stat& st)
{
    return _wstat64 (juce::String::fromUTF8 (path.data(), (int) path.size()).toWideCharPointer(), &st);
}
int openForReading (const std::string& path)
{
    // Without _O_BINARY the C runtime would turn CR LF into LF and take a Ctrl-Z byte as the end
    // of the file.
    return _wopen (juce::String::fromUTF8 (path.data(), (int) path.size()).toWideCharPointer(), _O_RDONLY | _O_BINARY);
}
int statOf (int fd, Stat& st) { return _fstat64 (fd, &st); }
int readSome (int fd, char* into, size_t n) { return _read (fd, into, (unsigned int) n); }
void closeFile (int fd) { _close (fd); }
bool isRegular (const Stat& st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }
bool isFolder (const Stat& st) { return (st.st_mode & _S_IFMT) == _S_IFDIR; }
#else
using Stat = struct stat;
int statOf (const std::string& path, Stat& st) { return ::stat (path.c_str(), &st); }
// Without O_NONBLOCK a FIFO put in the file's place after the check would
// block the open; with it, the check on the open file below refuses it.
int openForReading (const std::string& path) { return ::open (path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
int statOf (int fd, Stat& st) { return ::fstat (fd, &st); }
ssize_t readSome (int fd, char* into, size_t n) { return ::read (fd, into, n); }
void closeFile (int fd) { ::close (fd); }
bool isRegular (const Stat& st) { return S_ISREG (st.st_mode); }
bool isFolder (const Stat& st) { return S_ISDIR (st.st_mode); }
#endif

juce::String whyNot (const std::string& path, const Stat& st, size_t maxBytes)
{
    if (isFolder (st))
        return "is a folder, not a file";
    if (! isRegular (st))
        return "is not a regular file (a device, FIFO or socket), so it is not read";
    // The size is looked at last because st_size is only meaningful for a regular file. A file of
    // exactly maxBytes passes.
    if ((juce::uint64) st.st_size > (juce::uint64) maxBytes)
    {
        auto size = sizeText ((juce::int64) st.st_size), limit = sizeText ((juce::int64) maxBytes);
        // Rounded alike (65,537 bytes and 64 KB are both "64.0 KB"), only the bytes tell them apart.
        if (size == limit)
            size = exactBytes ((juce::int64) st.st_size), limit = exactBytes ((juce::int64) maxBytes);
        return "is too large (" + size + "; at most " + limit + " is taken)";
    }
    return {};
}

juce::String notThere (int error)
{
    if (error == ENOENT)
        return "does not exist";
    return "is unreadable: " + systemReason (error);
}
} // namespace

juce::String whyNotReadable (const std::string& path, size_t maxBytes)
{
    Stat st {};
    if (statOf (path, st) != 0)
        return notThere (errno);
    return whyNot (path, st, maxBytes);
}

juce::Result readRegularFile (const Path& file, size_t maxBytes, juce::MemoryBlock& data)
{
    const std::string& path = file;
    // Emptied first, so each failure return below leaves the caller with no old bytes.
    data.reset();

    if (const auto refused = whyNotReadable (path, maxBytes); refused.isNotEmpty())
        return juce::Result::fail (refused);

    const int fd = openForReading (path);
    if (fd < 0)
        return juce::Result::fail (notThere (errno));

    // What was opened is checked again: the path may have changed since.
    Stat st {};
    if (statOf (fd, st) != 0)
    {
        // Saved before the close, which may overwrite errno.
        const int error = errno;
        closeFile (fd);
        return juce::Result::fail (notThere (error));
    }
    if (const auto refused = whyNot (path, st, maxBytes); refused.isNotEmpty())
    {
        closeFile (fd);
        return juce::Result::fail (refused);
    }

    // The spare byte lets an unchanged file end without growing the buffer: 295 bytes get 296, the
    // first read can fill 295 and the next asks for one and gets 0. It also keeps an empty file
    // from asking for zero bytes.
    juce::MemoryBlock read ((size_t) st.st_size + 1);
    size_t got = 0;
    for (;;)
    {
        if (got == read.getSize())
        {
            if (got > maxBytes)
                break;
            // Reached only when the file outgrew its stated size. With got at most maxBytes here,
            // the new size is always larger than got, so the next read has room: 296 becomes 593,
            // capped at maxBytes + 1.
            read.setSize (juce::jmin (maxBytes + 1, got * 2 + 1));
        }
        const auto n = readSome (fd, static_cast<char*> (read.getData()) + got, read.getSize() - got);
        if (n < 0)
        {
            // A signal interrupted the read before it delivered anything; got is unchanged, so the
            // same read is repeated.
            if (errno == EINTR)
                continue;
            const int error = errno;
            closeFile (fd);
            return juce::Result::fail ("is unreadable: " + systemReason (error));
        }
        if (n == 0)
            break;
        got += (size_t) n;
    }
    closeFile (fd);

    if (got > maxBytes)
        return juce::Result::fail ("is too large (it grew while it was read; at most "
                                   + sizeText ((juce::int64) maxBytes) + " is taken)");

    // Cuts off the unused tail, which is longer than the spare byte if the file shrank meanwhile.
    read.setSize (got);
    data = std::move (read);
    return juce::Result::ok();
}

bool isFolderPath (const std::string& path)
{
    Stat st {};
    return statOf (path, st) == 0 && isFolder (st);
}

// False for any failed stat, so also for a link whose target is gone or a path behind a folder
// that may not be searched.
bool pathExists (const std::string& path)
{
    Stat st {};
    return statOf (path, st) == 0;
}

juce::String whyNotListable (const std::string& path)
{
    Stat st {};
    if (statOf (path, st) != 0)
        return notThere (errno);
    if (! isFolder (st))
        return isRegular (st) ? "is a file, not a folder" : "is not a folder";
#ifndef _WIN32
    // Opened as a trial, since stat succeeds even on a folder whose entries the user may not read.
    DIR* folder = ::opendir (path.c_str());
    if (folder == nullptr)
        return notThere (errno);
    ::closedir (folder);
#endif
    return {};
}

std::string childPath (const std::string& folderPath, const std::string& name)
{
    if (folderPath.empty())
        return name;
    return folderPath + (namesFolder (folderPath) ? "" : "/") + name;
}

std::vector<std::string> fileNamesIn (const std::string& folderPath)
{
    std::vector<std::string> names;
#ifdef _WIN32
    // Windows names are UTF-16 and come through juce::File whole, as UTF-8.
    const juce::File folder (juce::String::fromUTF8 (folderPath.data(), (int) folderPath.size()));
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*"))
        if (! file.isHidden())
            names.push_back (file.getFileName().toStdString());
#else
    // juce::File would take the names as UTF-8, and a name that is not would no
    // longer name its file; the bytes are kept instead.
    DIR* folder = ::opendir (folderPath.empty() ? "." : folderPath.c_str());
    // An unlistable folder looks like an empty one here; whyNotListable tells them apart.
    if (folder == nullptr)
        return names;
    while (const dirent* entry = ::readdir (folder))
    {
        const std::string name (entry->d_name);
        if (name.empty() || name[0] == '.')
            continue;
        // Followed as juce::File does: a link to a file counts as a file, one to a folder as a folder.
        Stat st {};
        // A name whose stat fails, such as a dangling link, stays in the list, and reading it
        // later gives the reason.
        if (statOf (childPath (folderPath, name), st) == 0 && isFolder (st))
            continue;
        names.push_back (name);
    }
    ::closedir (folder);
#endif
    // readdir promises no order; sorting makes the result repeatable.
    std::sort (names.begin(), names.end());
    return names;
}
} // namespace kelto::files
