/*
 * Gives a command its connection to the Kelto and runs jobs over it. A Kelto object builds either
 * the real ports and USB bus or the emulated device, then one link on top of them. connectOrFail
 * looks through that link and turns whatever is missing into a message and exit code, while
 * connectedNow takes the same look and only answers yes or no. runJob then drives the message loop
 * until a job on that link ends.
 */
#include "cli/Device.h"

#include "cli/Terminal.h"
#include "patch/PatchTexts.h"
#include "link/KeltoIdentity.h"
#include "platform/RealSeams.h"

#include <iostream>

namespace commands
{
Kelto::Kelto (const Options& options, kelto::emu::Mode emulatedMode) : given (options)
{
    // One side only is made. midi() and hid() pick by whether emulated is set, so this must be
    // settled before the link asks for them.
    if (options.emulated)
    {
        emulated = std::make_unique<kelto::emu::EmulatedKelto>();
        emulated->setMode (emulatedMode);
    }
    else
    {
        realMidi = std::make_unique<kelto::RealMidiPorts>();
        realHid = std::make_unique<kelto::RealHidBus>();
    }
    keltoLink = std::make_unique<kelto::KeltoLink> (midi(), hid());
    // A dump the Kelto sends unasked (from its panel) while a command waits
    // for nothing: named on stderr, not saved; patch receive saves them.
    keltoLink->onUnasked = [] (const juce::MemoryBlock& message, double)
    {
        patchData patch;
        if (patch.parseDump (message) == patchLoaded)
            std::cerr << "keltoutil: the Kelto sent " << patchText::dumped (patch).trimEnd()
                      << " unasked; not saved (keltoutil patch receive saves such dumps)." << std::endl;
    };
    // With no name given, the choice is left to lookFor.
    if (! options.device.empty())
        keltoLink->choose (juce::String::fromUTF8 (options.device.c_str()), true);
}

Kelto::~Kelto()
{
    // The link lets go of the ports before they go.
    keltoLink.reset();
}

bool Kelto::bootloaderPresent()
{
    return hid().enumerate (kBootloaderVendorId, kBootloaderProductId);
}

std::string outputRefusedText (const juce::String& outputName)
{
    return str ("The Kelto's MIDI output (" + outputName
                + ") could not be opened: the system refused the connection to it. Is another program using it? Nothing was sent.");
}

namespace
{
// With two Keltos and no --device, Use::reads settles on number 1; the other uses leave the choice
// open for connectOrFail to refuse.
void lookFor (Kelto& device, Use use)
{
    auto& link = device.link();
    link.inputNeeded = use != Use::sendsOnly;
    link.look();
    // Several, and none named: a command that reads takes the first.
    if (device.options().device.empty() && link.getInstruments().size() > 1 && use == Use::reads)
    {
        // options().device stays empty, which is how connectOrFail later tells this automatic pick
        // from a named one.
        link.choose ("1", true);
        link.look();
    }
}
} // namespace

bool connectedNow (Kelto& device, Use use)
{
    lookFor (device, use);
    return device.link().hasOutput();
}

kelto::KeltoLink& connectOrFail (Kelto& device, Use use)
{
    lookFor (device, use);
    auto& link = device.link();
    const auto& all = link.getInstruments();
    const auto* kelto = link.getInstrument();

    if (kelto == nullptr && all.size() > 1 && device.options().device.empty())
        fail (exitCode::usage, str (juce::String ((int) all.size()) + " Keltos are connected: " + link.namesOfAll()
                                    + ". Choose the one to write to with --device NAME or --device N (keltoutil status lists them). Nothing was sent."));
    if (kelto == nullptr && ! all.empty())
        fail (exitCode::noKelto, "No Kelto \"" + device.options().device + "\" is connected; connected: " + str (link.namesOfAll())
                                     + " (keltoutil status lists them).");
    if (kelto != nullptr && all.size() > 1 && device.options().device.empty())
        std::cerr << "keltoutil: " << all.size() << " Keltos are connected; reading from " << kelto->describe()
                  << " (choose with --device NAME or --device N)." << std::endl;

    // Tested before hasOutput(), since a working output alone is not enough for a command that
    // waits for answers.
    if (link.getState() == kelto::KeltoLink::State::inputInUse)
        // Nothing the Kelto answers could arrive: said now, not as a time-out later.
        fail (exitCode::transferFailed, str ("The Kelto's MIDI input (" + kelto->input.name
                                             + ") is in use by another program: the system refused the connection to it. "
                                               "Close that program and try again. Nothing was sent."));
    if (link.hasOutput())
        return link;
    // kelto->hasOutput means the port is listed, link.hasOutput() that it is connected; listed but
    // not connected means refused.
    if (kelto != nullptr && kelto->hasOutput)
        fail (exitCode::transferFailed, outputRefusedText (kelto->output.name));

    // Without the system's MIDI no Kelto can be found: that is the reason.
    const auto problem = device.emulatedKelto() == nullptr ? kelto::midiSystemProblem() : juce::String();
    // fail throws, so no return follows. The emulated Kelto never gets the system's MIDI problem
    // as its reason.
    fail (exitCode::noKelto, str (patchText::noDevice.trimEnd() + " " + (problem.isNotEmpty() ? problem : kStartKelto)));
}

// Call it on the thread that made the Kelto object, as JUCE dispatches messages there.
void runJob (kelto::KeltoLink& link, kelto::LinkJob& job)
{
    // onEnded refers to this local, so the loop must not be left while the job runs. It is set
    // before start so that an early end is not missed.
    bool ended = false;
    job.onEnded = [&ended] { ended = true; };
    if (const auto refused = link.start (job); refused.isNotEmpty())
        fail (exitCode::noKelto, str (refused));
    auto* messageManager = juce::MessageManager::getInstance();
    while (! ended)
    {
        // Runs in 5 ms slices so an interrupt is noticed between them. Cancelling does not leave
        // the loop; the job still has to report its end.
        messageManager->runDispatchLoopUntil (5);
        if (interrupt::requested() && job.isRunning())
            job.cancel();
    }
}

std::string versionText (const std::string& programVersion)
{
    // JUCE's version string already begins with its name, so only hidapi gets a label.
    return "keltoutil " + programVersion + "\n" + juce::SystemStats::getJUCEVersion().toStdString() + "\nhidapi "
           + kelto::hidLibraryVersion();
}

} // namespace commands
