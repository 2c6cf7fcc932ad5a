#pragma once

// A small tmpfs mounted for one test, so that "disk full" and "read-only"
// are the kernel's own answers to a write. Needs root and a system that lets
// it mount; otherwise `mounted` is false and `refusal` says why, for a skip.
#include "TestSupport.h"

#include "common/SafeFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#if defined (__linux__)
 #include <fcntl.h>
 #include <sys/mount.h>
 #include <unistd.h>
#endif

namespace kelto::test
{
#if defined (__linux__)
class SmallDisk
{
public:
    // A database needs room for its write-ahead log and shared memory (32 KB).
    explicit SmallDisk (std::string size = "64k") : sizeOption ("size=" + size)
    {
        if (::mount ("tmpfs", path(), "tmpfs", 0, (sizeOption + ",mode=0755").c_str()) == 0)
            mounted = true;
        else
            refusal = "mount of a tmpfs refused (" + kelto::files::systemReason (errno).toStdString()
                      + "); needs root where mounts are allowed";
    }

    ~SmallDisk()
    {
        if (mounted)
            ::umount2 (path(), MNT_DETACH);
    }

    // Writes a filler file until the kernel says the disk is full.
    void fill()
    {
        const int fd = ::open (folder.getFile ("filler").getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE (fd, 0);
        std::vector<char> block (4096, 'x');
        while (::write (fd, block.data(), block.size()) > 0) {}
        EXPECT_EQ (errno, ENOSPC);
        ::close (fd);
    }

    void remountReadOnly()
    {
        ASSERT_EQ (::mount ("tmpfs", path(), "tmpfs", MS_REMOUNT | MS_RDONLY, sizeOption.c_str()), 0)
            << kelto::files::systemReason (errno);
    }

    juce::File getFile (const juce::String& name) const { return folder.getFile (name); }
    const juce::File& get() const { return folder.get(); }

    TempFolder folder;
    bool mounted = false;
    std::string refusal;

private:
    std::string sizeOption;
    const char* path() const { return folder.get().getFullPathName().toRawUTF8(); }
};
#else
// Elsewhere there is no tmpfs to mount: the tests that need one skip.
class SmallDisk
{
public:
    explicit SmallDisk (std::string = {}) {}
    void fill() {}
    void remountReadOnly() {}
    juce::File getFile (const juce::String& name) const { return folder.getFile (name); }
    const juce::File& get() const { return folder.get(); }

    TempFolder folder;
    bool mounted = false;
    std::string refusal = "a tmpfs can be mounted on Linux only";
};
#endif
} // namespace kelto::test
