#include "platform/SleepInhibitor.h"

#if JUCE_LINUX
 #include <dbus/dbus.h>
 #include <unistd.h>

 #include <cstdlib>
#elif JUCE_WINDOWS
 #include <windows.h>
#endif

namespace kelto
{
namespace
{
#if JUCE_LINUX
// logind keeps the inhibitor as long as the file descriptor its Inhibit call
// returned is open anywhere (org.freedesktop.login1(5), "Inhibit()"): closing
// it is the release.
class LogindHold final : public SleepInhibitor::Hold
{
public:
    explicit LogindHold (int f) : fd (f) {}
    ~LogindHold() override { ::close (fd); }

private:
    int fd;
};

class LogindInhibitor final : public SleepInhibitor
{
public:
    Taken keepAwake (const juce::String& why) override
    {
        DBusError error;
        dbus_error_init (&error);

        // A private connection of its own, closed again at once: the fd is
        // what holds the inhibitor, not the connection. The address is read
        // each time (libdbus's own lookup keeps the first one it found).
        auto* connection = dbus_connection_open_private (systemBusAddress().toRawUTF8(), &error);
        if (connection == nullptr)
            return failed (error, "the system bus could not be reached");
        dbus_connection_set_exit_on_disconnect (connection, false);
        if (! dbus_bus_register (connection, &error))
        {
            dbus_connection_close (connection);
            dbus_connection_unref (connection);
            return failed (error, "the system bus could not be reached");
        }

        Taken taken;
        if (auto* call = dbus_message_new_method_call ("org.freedesktop.login1", "/org/freedesktop/login1",
                                                       "org.freedesktop.login1.Manager", "Inhibit"))
        {
            const auto whyText = why.toStdString();
            const char* what = "sleep";
            const char* who = "KeltoUtil";
            const char* whyArg = whyText.c_str();
            const char* mode = "block";
            dbus_message_append_args (call, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &whyArg,
                                      DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);

            // Bounded: logind answers at once when it is there at all.
            auto* reply = dbus_connection_send_with_reply_and_block (connection, call, kReplyTimeoutMs, &error);
            dbus_message_unref (call);

            int fd = -1;
            if (reply == nullptr)
                taken = failed (error, "logind did not answer");
            else if (! dbus_message_get_args (reply, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID))
                taken = failed (error, "logind's answer held no inhibitor");
            else
                taken.hold = std::make_unique<LogindHold> (fd);

            if (reply != nullptr)
                dbus_message_unref (reply);
        }
        else
        {
            taken.failure = "out of memory";
        }

        dbus_connection_close (connection);
        dbus_connection_unref (connection);
        return taken;
    }

private:
    static constexpr int kReplyTimeoutMs = 2000;

    // DBUS_SYSTEM_BUS_ADDRESS when set, as libdbus does; else the system bus's
    // well-known address, unix:path=/var/run/dbus/system_bus_socket (D-Bus's
    // documentation, "Well-known Message Bus Instances").
    static juce::String systemBusAddress()
    {
        if (const char* address = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS"); address != nullptr && address[0] != 0)
            return juce::String::fromUTF8 (address);
        return "unix:path=/var/run/dbus/system_bus_socket";
    }

    static Taken failed (DBusError& error, const juce::String& what)
    {
        Taken taken;
        taken.failure = what;
        if (dbus_error_is_set (&error))
        {
            taken.failure << " (" << juce::String::fromUTF8 (error.message) << ")";
            dbus_error_free (&error);
        }
        return taken;
    }
};
#elif JUCE_WINDOWS
// The thread's execution state stays until that thread sets it again; every
// Hold is taken and dropped on the message thread, so a count does.
class ExecutionStateHold final : public SleepInhibitor::Hold
{
public:
    ExecutionStateHold() { ++holds; }
    ~ExecutionStateHold() override
    {
        if (--holds == 0)
            SetThreadExecutionState (ES_CONTINUOUS);
    }

    static inline int holds = 0;
};

class ExecutionStateInhibitor final : public SleepInhibitor
{
public:
    Taken keepAwake (const juce::String&) override
    {
        Taken taken;
        if (SetThreadExecutionState (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0)
            taken.failure = "Windows refused to keep the computer awake";
        else
            taken.hold = std::make_unique<ExecutionStateHold>();
        return taken;
    }
};
#else
class NoInhibitor final : public SleepInhibitor
{
public:
    Taken keepAwake (const juce::String&) override
    {
        return { nullptr, "this system offers no way to ask" };
    }
};
#endif
} // namespace

std::unique_ptr<SleepInhibitor> makeSystemSleepInhibitor()
{
#if JUCE_LINUX
    return std::make_unique<LogindInhibitor>();
#elif JUCE_WINDOWS
    return std::make_unique<ExecutionStateInhibitor>();
#else
    return std::make_unique<NoInhibitor>();
#endif
}

} // namespace kelto
