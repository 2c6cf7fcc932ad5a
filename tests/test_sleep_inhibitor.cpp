// The real sleep inhibitor against a D-Bus daemon of the test's own, with a
// small logind on it: what the program asks, that it holds the inhibitor until
// the hold goes, and what it says when there is no logind or no bus at all.
#include "TestSupport.h"
#include "platform/SleepInhibitor.h"

#include <gtest/gtest.h>

#if JUCE_LINUX
 #include <dbus/dbus.h>
 #include <poll.h>
 #include <unistd.h>

 #include <atomic>
 #include <cstdlib>
 #include <mutex>
 #include <thread>

namespace
{
// A private message bus: dbus-daemon on a socket in a scratch folder, found by
// the program through DBUS_SYSTEM_BUS_ADDRESS as libdbus reads it.
class PrivateBus
{
public:
    explicit PrivateBus (const juce::File& folder)
    {
        socket = folder.getChildFile ("bus");
        const auto config = folder.getChildFile ("bus.conf");
        config.replaceWithText ("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig>\n"
                                "  <listen>unix:path=" + socket.getFullPathName() + "</listen>\n"
                                "  <auth>EXTERNAL</auth>\n"
                                "  <policy context=\"default\">\n"
                                "    <allow send_destination=\"*\"/>\n"
                                "    <allow receive_sender=\"*\"/>\n"
                                "    <allow own=\"*\"/>\n"
                                "    <allow user=\"*\"/>\n"
                                "  </policy>\n"
                                "</busconfig>\n");
        // The socket file is there from bind() on, before the daemon listens
        // (a connection then is refused): ready is when it prints its address,
        // which it does once it listens (dbus-daemon(1), --print-address). The
        // read ends at the line's end, or when the daemon exits.
        started = daemon.start (juce::StringArray { "dbus-daemon", "--nofork", "--print-address",
                                                    "--config-file=" + config.getFullPathName() },
                                juce::ChildProcess::wantStdOut);
        for (char c = 0; started && c != '\n';)
            if (daemon.readProcessOutput (&c, 1) != 1)
                started = false;
    }

    // The killed daemon leaves its socket behind (every run left a folder with
    // it in the temporary folder): removed here, so the test's folder goes too.
    ~PrivateBus()
    {
        daemon.kill();
        ::unlink (socket.getFullPathName().toRawUTF8());
    }

    bool isRunning() const { return started && socket.exists(); }
    juce::String address() const { return "unix:path=" + socket.getFullPathName(); }

private:
    juce::File socket;
    juce::ChildProcess daemon;
    bool started = false;
};

// logind as far as Inhibit goes (org.freedesktop.login1(5)): Inhibit(ssss) on
// /org/freedesktop/login1, interface org.freedesktop.login1.Manager, answers
// with the write end of a FIFO; the inhibitor lasts until every copy of that
// end is closed, which logind sees as a hang-up on the read end it keeps
// (systemd's src/login/logind-inhibit.c, inhibitor_create_fifo and
// inhibitor_dispatch_fifo).
class LogindStandIn
{
public:
    explicit LogindStandIn (const juce::String& address)
    {
        DBusError error;
        dbus_error_init (&error);
        connection = dbus_connection_open_private (address.toRawUTF8(), &error);
        if (connection == nullptr || ! dbus_bus_register (connection, &error)
            || dbus_bus_request_name (connection, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error)
                   != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        {
            dbus_error_free (&error);
            return;
        }
        owned = true;
        loop = std::thread ([this] { run(); });
    }

    ~LogindStandIn()
    {
        stop = true;
        if (loop.joinable())
            loop.join();
        if (connection != nullptr)
        {
            dbus_connection_close (connection);
            dbus_connection_unref (connection);
        }
        std::lock_guard<std::mutex> lock (mutex);
        for (int fd : readEnds)
            ::close (fd);
    }

    bool ownsTheName() const { return owned; }

    juce::StringArray getCalls() const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return calls;
    }

    // Whether the inhibitor handed out as number `index` has been let go: its
    // FIFO hung up. Waits up to waitMs for it.
    bool released (int index, int waitMs) const
    {
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (index >= (int) readEnds.size())
                return false;
            fd = readEnds[(size_t) index];
        }
        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, waitMs) <= 0)
            return false;
        char c;
        return ::read (fd, &c, 1) == 0; // end of file: no writer left
    }

private:
    void run()
    {
        while (! stop)
        {
            dbus_connection_read_write (connection, 50);
            while (auto* message = dbus_connection_pop_message (connection))
            {
                if (dbus_message_is_method_call (message, "org.freedesktop.login1.Manager", "Inhibit")
                    && juce::String (dbus_message_get_path (message)) == "/org/freedesktop/login1")
                    answer (message);
                dbus_message_unref (message);
            }
        }
    }

    void answer (DBusMessage* call)
    {
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        DBusError error;
        dbus_error_init (&error);
        DBusMessage* reply = nullptr;
        int fds[2];
        if (! dbus_message_get_args (call, &error, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                                     DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID))
        {
            reply = dbus_message_new_error (call, DBUS_ERROR_INVALID_ARGS, error.message);
            dbus_error_free (&error);
        }
        else if (::pipe (fds) == 0)
        {
            {
                std::lock_guard<std::mutex> lock (mutex);
                calls.add (juce::String (what) + " | " + who + " | " + juce::String::fromUTF8 (why) + " | " + mode);
                readEnds.push_back (fds[0]);
            }
            reply = dbus_message_new_method_return (call);
            dbus_message_append_args (reply, DBUS_TYPE_UNIX_FD, &fds[1], DBUS_TYPE_INVALID); // libdbus sends a copy
            ::close (fds[1]);
        }
        if (reply != nullptr)
        {
            dbus_connection_send (connection, reply, nullptr);
            dbus_connection_flush (connection);
            dbus_message_unref (reply);
        }
    }

    DBusConnection* connection = nullptr;
    bool owned = false;
    std::atomic<bool> stop { false };
    std::thread loop;
    mutable std::mutex mutex;
    juce::StringArray calls;
    std::vector<int> readEnds;
};

// The system bus the program finds, for one test.
class SystemBusAddress
{
public:
    explicit SystemBusAddress (const juce::String& address)
    {
        if (const char* old = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS"))
            saved = old;
        setenv ("DBUS_SYSTEM_BUS_ADDRESS", address.toRawUTF8(), 1);
    }
    ~SystemBusAddress()
    {
        if (saved.has_value())
            setenv ("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
        else
            unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");
    }

private:
    std::optional<std::string> saved;
};
} // namespace

TEST (SleepInhibitor, LogindIsAskedForASleepBlockAndKeepsItUntilTheHoldGoes)
{
    kelto::test::TempFolder folder;
    PrivateBus bus (folder.get());
    if (! bus.isRunning())
        GTEST_SKIP() << "dbus-daemon could not be started";
    LogindStandIn logind (bus.address());
    ASSERT_TRUE (logind.ownsTheName());
    SystemBusAddress system (bus.address());

    auto inhibitor = kelto::makeSystemSleepInhibitor();
    auto update = inhibitor->keepAwake ("the firmware update");
    ASSERT_NE (update.hold, nullptr) << update.failure;
    auto restore = inhibitor->keepAwake ("Restore All");
    ASSERT_NE (restore.hold, nullptr) << restore.failure;

    EXPECT_EQ (logind.getCalls(), (juce::StringArray { "sleep | KeltoUtil | the firmware update | block",
                                                       "sleep | KeltoUtil | Restore All | block" }));
    // Held: neither FIFO has hung up, though the connection that asked is closed.
    EXPECT_FALSE (logind.released (0, 0));
    EXPECT_FALSE (logind.released (1, 0));

    // Each hold lets go of its own inhibitor only.
    update.hold.reset();
    EXPECT_TRUE (logind.released (0, 5000));
    EXPECT_FALSE (logind.released (1, 0));
    restore.hold.reset();
    EXPECT_TRUE (logind.released (1, 5000));
}

// No logind on the bus, or no bus at all: no hold, and why, in words.
TEST (SleepInhibitor, WithoutLogindOrABusItSaysWhy)
{
    kelto::test::TempFolder folder;
    PrivateBus bus (folder.get());
    if (! bus.isRunning())
        GTEST_SKIP() << "dbus-daemon could not be started";

    const struct
    {
        juce::String address;
        const char* said;
    } cases[] = {
        { bus.address(), "logind did not answer" },
        { "unix:path=" + folder.getFile ("no-bus-here").getFullPathName(), "the system bus could not be reached" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.address);
        SystemBusAddress system (c.address);
        auto taken = kelto::makeSystemSleepInhibitor()->keepAwake ("Dump All");
        EXPECT_EQ (taken.hold, nullptr);
        EXPECT_TRUE (taken.failure.startsWith (c.said)) << taken.failure;
    }
}
#else
TEST (SleepInhibitor, LogindIsAskedForASleepBlockAndKeepsItUntilTheHoldGoes)
{
    GTEST_SKIP() << "logind is Linux's";
}
#endif
