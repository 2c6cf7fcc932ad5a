/*
 * Replaces files whole and makes folders, with one implementation for POSIX and one for Windows.
 * writeFileSafely hands the bytes to writeFileUnrecorded and then records the outcome in the
 * journal, success or failure. The inner function refuses unsuitable targets, creates a temporary
 * file beside the target, fills, syncs and closes it, and renames it over the target last. Until
 * that rename the target has not been touched, so a failure before it needs only the temporary
 * file removed.
 */
#include "common/SafeFile.h"

#include "common/Printable.h"
#include "journal/Journal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
 #include <windows.h>
 #include <fcntl.h>
 #include <io.h>
 #include <sys/stat.h>
#else
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace kelto::files
{
namespace
{
juce::Result failure (const std::string& path, const juce::String& reason)
{
    return juce::Result::fail ("Could not write " + printablePath (path) + ": " + reason);
}

bool isSeparator (char c)
{
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// The folder part (without its last separator) and the name part of a path.
std::pair<std::string, std::string> splitPath (const std::string& path)
{
    size_t i = path.size();
    while (i > 0 && ! isSeparator (path[i - 1]))
        --i;
    // A bare name such as "a" belongs to the working folder, given as ".". For "/a" the separator
    // itself is the folder, as cutting it would leave an empty name; "/x/a" gives "/x" and "a".
    if (i == 0)
        return { ".", path };
    const std::string folder = i == 1 ? path.substr (0, 1) : path.substr (0, i - 1);
    return { folder, path.substr (i) };
}

// A name for the temporary file beside the target, hidden and not likely taken.
std::string temporaryName (const std::string& folder, const std::string& name)
{
    static juce::Random random;
    juce::String suffix;
    for (int i = 0; i < 8; ++i)
        suffix << juce::String::charToString ((juce::juce_wchar) ('a' + random.nextInt (26)));

    // Short enough for the system's limit on one name (255 bytes).
    const auto kept = name.substr (0, 200);
    // With the name cut to 200 bytes the whole comes to at most 215: two dots, eight random
    // letters and the five of ".part". The folder must be the target's own, since a rename
    // replaces a file in one step only within one file system.
    return folder + "/." + kept + "." + suffix.toStdString() + ".part";
}

#ifdef _WIN32
std::wstring wide (const std::string& utf8)
{
    return juce::String::fromUTF8 (utf8.data(), (int) utf8.size()).toWideCharPointer();
}

juce::String windowsReason (DWORD error)
{
    wchar_t* text = nullptr;
    // The system allocates the text itself, hence the LocalFree below. An error number it has no
    // text for leaves the pointer null, and the number is shown instead.
    FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                    error, 0, (LPWSTR) &text, 0, nullptr);
    juce::String reason = text != nullptr ? juce::String (text).trim().trimCharactersAtEnd (".") : "error " + juce::String ((int) error);
    LocalFree (text);
    return reason;
}
#endif
} // namespace

juce::String systemReason (int errorNumber)
{
    return juce::String (std::strerror (errorNumber));
}

bool namesFolder (const std::string& path)
{
    return ! path.empty() && isSeparator (path.back());
}

std::string nativePath (const juce::File& file)
{
    return Path (file).str();
}

// Declared ahead because writeFileSafely comes before the two platform versions, of which one is
// compiled.
juce::Result writeFileUnrecorded (const std::string& path, const void* data, size_t size);

namespace
{
// The path whole, from the working folder when relative, as the user would look for it.
juce::String journalPath (const std::string& path)
{
    const auto shown = kelto::printablePath (path);
    // A relative path is completed with the working folder of this moment, so the journal entry
    // still makes sense when the program is later started elsewhere.
    if (juce::File::isAbsolutePath (shown))
        return shown;
    return juce::File::getCurrentWorkingDirectory().getFullPathName() + juce::File::getSeparatorString() + shown;
}
} // namespace

// Every file the program writes goes into the journal with its result.
juce::Result writeFileSafely (const Path& target, const void* data, size_t size)
{
    const std::string& path = target;
    const auto written = writeFileUnrecorded (path, data, size);
    Journal::get().record ("file write", journalPath (path), written.wasOk() ? "written, " + juce::String ((juce::int64) size) + " bytes" : "failed: " + written.getErrorMessage());
    return written;
}

#ifndef _WIN32
juce::Result writeFileUnrecorded (const std::string& path, const void* data, size_t size)
{
    if (path.empty() || namesFolder (path))
        return failure (path, "that is a folder's name, not a file's");

    // A link is followed, so the link stays and the file it names is replaced.
    std::string target = path;
    struct stat existing {};
    bool exists = false;
    // stat follows links, so existing describes the file that will really be replaced; its mode
    // and owner are used again further down. The lstat calls below look at the link itself.
    if (::stat (path.c_str(), &existing) == 0)
    {
        if (S_ISDIR (existing.st_mode))
            return failure (path, "it is a folder");
        if (! S_ISREG (existing.st_mode))
            return failure (path, "it exists and is not a regular file");
        exists = true;

        struct stat link {};
        if (::lstat (path.c_str(), &link) == 0 && S_ISLNK (link.st_mode))
        {
            char* resolved = ::realpath (path.c_str(), nullptr);
            if (resolved == nullptr)
                return failure (path, systemReason (errno));
            // From here on the target is the real file, so the temporary file is made in that
            // file's folder and the rename replaces the file, not the link. Messages go on using
            // the path the caller gave.
            target = resolved;
            std::free (resolved);
        }
    }
    else if (errno != ENOENT)
    {
        return failure (path, systemReason (errno));
    }
    else
    {
        struct stat link {};
        // stat reports ENOENT both for a missing file and for a link whose file is missing. Only
        // lstat tells them apart, and without this check the rename would put a plain file where
        // the link was.
        if (::lstat (path.c_str(), &link) == 0)
            return failure (path, "it is a symbolic link to nothing");
    }

    const auto [folder, name] = splitPath (target);

    std::string temporary;
    int fd = -1;
    // O_EXCL makes open fail rather than reuse a file that is already there. Only that failure,
    // EEXIST, earns another random name, up to 100 tries; others, such as a missing folder, would
    // recur and end the write at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        temporary = temporaryName (folder, name);
        // 0666 less the user's umask, as any new file gets.
        fd = ::open (temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return failure (path, systemReason (errno));
    }
    if (fd < 0)
        return failure (path, systemReason (EEXIST));

    // Shared way out once the temporary file exists. The error number is passed by value, so close
    // and unlink cannot change it before the message is made.
    const auto abandon = [&] (int error)
    {
        if (fd >= 0)
            ::close (fd);
        ::unlink (temporary.c_str());
        return failure (path, systemReason (error));
    };

    // The rename puts the temporary file in the old one's place with its own attributes, so it
    // must take over owner, group and mode beforehand. An owner that cannot be changed is
    // accepted; a mode that cannot be set ends the write. A new file skips this and keeps what
    // open gave it.
    if (exists)
    {
        // The owner first: changing it may clear the set-id bits the mode then restores.
        struct stat mine {};
        if (::fstat (fd, &mine) == 0 && (mine.st_uid != existing.st_uid || mine.st_gid != existing.st_gid))
            if (::fchown (fd, existing.st_uid, existing.st_gid) != 0)
                (void) ::fchown (fd, (uid_t) -1, existing.st_gid); // the group alone, where the owner may not be given away

        if (::fchmod (fd, existing.st_mode & 07777) != 0)
            return abandon (errno);
    }

    const auto* bytes = static_cast<const char*> (data);
    size_t left = size;
    while (left > 0)
    {
        // write may take fewer bytes than asked: with 10 left and 4 taken, the pointer moves on by
        // 4 and the loop goes round for the other 6. EINTR means nothing was taken, so the same
        // bytes are tried again.
        const auto written = ::write (fd, bytes, left);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return abandon (errno);
        }
        // Taking nothing without an error is reported as a full disk; going round again could loop
        // forever.
        if (written == 0)
            return abandon (ENOSPC);
        bytes += written;
        left -= (size_t) written;
    }

    // The data must be on the disk before the rename. Otherwise a power cut could leave the
    // target's name on a file whose contents never arrived.
    if (::fsync (fd) != 0)
        return abandon (errno);

    const int closed = ::close (fd);
    // Cleared before the result is looked at, so abandon does not close the descriptor a second
    // time. A failed close counts as a failed write, because some file systems report write errors
    // only here.
    fd = -1;
    if (closed != 0)
        return abandon (errno);

    if (::rename (temporary.c_str(), target.c_str()) != 0)
        return abandon (errno);

    // The rename itself reaches the disk with the folder's entry.
    const int folderFd = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place by now, so a folder that cannot be opened or synced does
    // not turn the result into a failure.
    if (folderFd >= 0)
    {
        (void) ::fsync (folderFd);
        ::close (folderFd);
    }
    return juce::Result::ok();
}

juce::Result makeFolder (const Path& target)
{
    const std::string& path = target;
    std::string folder = path;
    // Stops at one character, so "/" stays the root and does not become an empty path.
    while (folder.size() > 1 && isSeparator (folder.back()))
        folder.pop_back();

    struct stat st {};
    if (::stat (folder.c_str(), &st) == 0)
    {
        if (S_ISDIR (st.st_mode))
            return juce::Result::ok();
        return juce::Result::fail (printablePath (folder) + " is a file, not a folder");
    }

    // Parents first, as mkdir -p does.
    for (size_t i = 1; i <= folder.size(); ++i)
    {
        // Each separator ends one parent, and the end of the string the last folder: "/a/b" gives
        // "/a" at i = 2 and "/a/b" at i = 4. Starting at 1 passes over the root's separator.
        if (i < folder.size() && ! isSeparator (folder[i]))
            continue;
        const auto part = folder.substr (0, i);
        // EEXIST is normal for parents that are there, and also covers another process making the
        // folder meanwhile.
        if (::mkdir (part.c_str(), 0777) != 0 && errno != EEXIST)
            return juce::Result::fail ("Could not make the folder " + printablePath (part) + ": " + systemReason (errno));
    }

    // mkdir gives EEXIST for a plain file too, so only this second look proves that a folder is
    // there.
    if (::stat (folder.c_str(), &st) != 0 || ! S_ISDIR (st.st_mode))
        return juce::Result::fail (printablePath (folder) + " is a file, not a folder");
    return juce::Result::ok();
}
#else
juce::Result writeFileUnrecorded (const std::string& path, const void* data, size_t size)
{
    if (path.empty() || namesFolder (path))
        return failure (path, "that is a folder's name, not a file's");

    const auto attributes = GetFileAttributesW (wide (path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
    {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return failure (path, "it is a folder");
        if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
            return failure (path, "it exists and is not a regular file");
    }
    else
    {
        const auto error = GetLastError();
        // Only a missing file in an existing folder may go on. A missing folder gives a different
        // error and is refused here with the system's reason.
        if (error != ERROR_FILE_NOT_FOUND)
            return failure (path, windowsReason (error));
    }

    const auto [folder, name] = splitPath (path);

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        temporary = temporaryName (folder, name);
        // Without _O_BINARY the runtime would write each newline byte as two bytes and alter the
        // data. _O_EXCL and the retry work as in the POSIX version.
        fd = _wopen (wide (temporary).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd < 0 && errno != EEXIST)
            return failure (path, systemReason (errno));
    }
    if (fd < 0)
        return failure (path, systemReason (EEXIST));

    // Takes the reason as text because failures come both from errno and from GetLastError. The
    // caller builds it before the cleanup can overwrite either.
    const auto abandon = [&] (const juce::String& reason)
    {
        if (fd >= 0)
            _close (fd);
        _wunlink (wide (temporary).c_str());
        return failure (path, reason);
    };

    const auto* bytes = static_cast<const char*> (data);
    size_t left = size;
    while (left > 0)
    {
        // _write returns its count as an int, so a piece of at most 1 GiB keeps that count
        // positive; 3 GiB goes out in at least three rounds.
        const unsigned int chunk = left > (1u << 30) ? (1u << 30) : (unsigned int) left;
        const int written = _write (fd, bytes, chunk);
        if (written < 0)
            return abandon (systemReason (errno));
        if (written == 0)
            return abandon (systemReason (ENOSPC));
        bytes += written;
        left -= (size_t) written;
    }

    // _commit is FlushFileBuffers on the file's handle.
    if (_commit (fd) != 0)
        return abandon (systemReason (errno));

    const int closed = _close (fd);
    fd = -1;
    if (closed != 0)
        return abandon (systemReason (errno));

    // The file was closed above because Windows does not rename one that the runtime still holds
    // open. Without the replace flag an existing target would make the move fail.
    if (! MoveFileExW (wide (temporary).c_str(), wide (path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return abandon (windowsReason (GetLastError()));

    return juce::Result::ok();
}

juce::Result makeFolder (const Path& target)
{
    const std::string& path = target;
    std::string folder = path;
    while (folder.size() > 1 && isSeparator (folder.back()))
        folder.pop_back();

    const auto attributes = GetFileAttributesW (wide (folder).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
    {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return juce::Result::ok();
        return juce::Result::fail (printablePath (folder) + " is a file, not a folder");
    }

    // createDirectory makes missing parents itself, so there is no loop over the parts as on
    // POSIX.
    const auto made = juce::File (juce::String::fromUTF8 (folder.data(), (int) folder.size())).createDirectory();
    if (made.failed())
        return juce::Result::fail ("Could not make the folder " + printablePath (folder) + ": " + made.getErrorMessage());
    return juce::Result::ok();
}
#endif

} // namespace kelto::files
