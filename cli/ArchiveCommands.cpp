/*
 * Carries out the archive subcommands: setupArchive declares them on the command line, and each
 * one's callback runs a handler and stores the exit code it returns in the caller's result. A
 * handler gets the archive from openArchive, which goes through startArchive to the recorder's
 * current archive, then looks up the entries or the bank set it was given, calls the archive and
 * prints text or JSON. The parsed values travel in one shared ListOptions, which the handlers read
 * only when their callback runs. Bad arguments and archive errors end a command through fail, and
 * the code after such a check relies on fail not returning.
 */
#include "cli/ArchiveCommands.h"

#include "archive/PatchArchive.h"
#include "cli/ExitCodes.h"
#include "cli/PatchCommands.h"
#include "cli/Terminal.h"
#include "common/Printable.h"
#include "common/SafeFile.h"
#include "patch/PatchBackup.h"
#include "patch/PatchLibrary.h"
#include "patch/patchData.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <limits>
#include <memory>

namespace commands
{
namespace
{
// Both the opening in startArchive and the error text in openArchive take the path from here, so
// the file named to the user is the one that was tried. The emulated Kelto has a file of its own,
// which keeps its patches out of the real archive.
juce::File archiveFileFor (const Options& options)
{
    return options.emulated ? archive::Archive::emulatedFile() : archive::Archive::defaultFile();
}

void sayError (const juce::String& text)
{
    // Errors go to stderr so that the JSON object on stdout stays parseable. Line breaks at the
    // end are cut because one is added here, and messages from the recorder may or may not bring
    // their own.
    std::cerr << text.trimEnd() << '\n' << std::flush;
}

// The archive for a command of this group: one that cannot be opened ends it.
archive::Archive& openArchive (const Options& options)
{
    // Does nothing when an archive is open already. When the opening goes wrong, startArchive
    // prints the reason itself, so the message below only has to name the file.
    startArchive (options);
    auto* a = archive::recorder::current();
    // Other callers of startArchive may go on without an archive, but the handlers here work on a
    // reference, so a null has to end the command before it is dereferenced.
    if (a == nullptr)
        fail (exitCode::badFile, "The patch archive " + str (archiveFileFor (options).getFullPathName()) + " cannot be used.");
    return *a;
}

juce::String timeText (juce::int64 ms)
{
    // Takes milliseconds since 1970 and gives local time to the second. The JSON output uses this
    // text too, so its times carry no zone and depend on the machine's setting.
    return juce::Time (ms).formatted ("%Y-%m-%d %H:%M:%S");
}

// Turns an ID argument into a number by accepting digits only, so "-1", "7a" and "" are refused
// while "007" gives 7.
juce::int64 checkId (const std::string& text)
{
    const juce::String t (text);
    // The empty text needs its own test because containsOnly holds for it. Fifteen digits reach at
    // most 999,999,999,999,999, far below the 64-bit limit of about 9.2 * 10^18, so the conversion
    // below cannot overflow.
    if (t.isEmpty() || ! t.containsOnly ("0123456789") || t.length() > 15)
        fail (exitCode::usage, "ID must be an entry's number (archive find lists them), not '" + text + "'.");
    return t.getLargeIntValue();
}

// Returns the entry by value, so a handler can still print its name and number after it has
// changed or removed the entry in the archive.
archive::Entry entryOrFail (archive::Archive& a, juce::int64 id)
{
    auto e = a.entry (id);
    if (! e.has_value())
        fail (exitCode::usage, "The archive has no entry " + std::to_string (id) + ".");
    return *e;
}

juce::var entryJson (const archive::Entry& e)
{
    // A DynamicObject is reference counted and starts without an owner; the juce::var made by the
    // return statement becomes its first one.
    auto* o = new juce::DynamicObject();
    o->setProperty ("id", e.id);
    o->setProperty ("name", e.name);
    o->setProperty ("hash", e.hash);
    // A negative lastPlace means that no place is known. It becomes a JSON null, where entryLine
    // shows "---" instead.
    o->setProperty ("lastPlace", orNull (e.lastPlace >= 0, kelto::Place::textOf (e.lastPlace)));
    o->setProperty ("sightings", e.sightings);
    o->setProperty ("firstSeen", timeText (e.firstSeenMs));
    o->setProperty ("lastSeen", timeText (e.lastSeenMs));
    o->setProperty ("tags", jsonResult::list (e.tags));
    o->setProperty ("favourite", e.favourite);
    o->setProperty ("note", e.note);
    return o;
}

// Builds the one-line form that find, duplicates and delete share. Padding widens short values but
// never cuts long ones: 42 becomes four spaces and "42", while a seven-digit number pushes the
// rest of its line one column to the right.
juce::String entryLine (const archive::Entry& e)
{
    juce::String line;
    // The "---" is as wide as a place such as A07, which keeps the name column straight. The name
    // goes through printable here because it reaches a terminal; entryJson passes it on unchanged.
    line << juce::String (e.id).paddedLeft (' ', 6) << "  " << (e.lastPlace >= 0 ? kelto::Place::textOf (e.lastPlace) : juce::String ("---"))
         << "  " << kelto::printable (e.name).paddedRight (' ', 16) << "  " << timeText (e.lastSeenMs);
    if (! e.tags.isEmpty())
        line << "  [" << e.tags.joinIntoString (", ") << "]";
    if (e.favourite)
        line << "  *";
    return line;
}

// One set of fields serves all the subcommands. They can share a field such as id or json because
// exactly one subcommand is accepted in a run; what it does not declare stays empty or false.
struct ListOptions
{
    std::string text, tag, place, output, id, name, note;
    std::vector<std::string> ids, paths;
    bool json = false, yes = false, favourites = false, replace = false;
};

// Asks on the terminal; true only for "yes" (or "y").
bool confirmed (const std::string& question)
{
    // The prompt has no line break, so without the flush it might not be seen before the program
    // waits for input.
    std::cout << question << " Type yes: " << std::flush;
    std::string answer;
    // The end of the input counts as a no, so a script without input deletes nothing. The
    // comparison is exact: "Yes" and "yes " are refused as well.
    return std::getline (std::cin, answer) && (answer == "yes" || answer == "y");
}

// Gives a copy of the whole set: its info, the entry id of each place and the dump of each place.
// Callers go on using it after the archive has changed, as setDelete does for its last message.
archive::BankSet setOrFail (archive::Archive& a, const std::string& name)
{
    auto set = a.bankSet (juce::String (name));
    if (! set.has_value())
        fail (exitCode::usage, "The archive has no bank set named \"" + name + "\" (archive set list lists them).");
    return *set;
}

juce::String setLine (const archive::BankSetInfo& s)
{
    // The two endings, " place   " and " places  ", are both nine characters long, so the times
    // line up whether a set holds 1 place or 64.
    return kelto::printable (s.name).paddedRight (' ', 24) + "  " + juce::String (s.places).paddedLeft (' ', 3)
           + (s.places == 1 ? " place   " : " places  ") + timeText (s.createdMs);
}

// Imports in two steps: all the paths are resolved and checked first, then handed to the archive
// in one call. A mistyped path thus stops the command before anything has been taken in.
int archiveImport (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    juce::Array<juce::File> paths;
    for (const auto& p : o.paths)
    {
        // getChildFile returns an absolute path as it is and resolves a relative one against the
        // working directory. The handlers for export and for sets rely on the same behaviour.
        const auto f = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (p));
        if (! f.exists())
            fail (exitCode::badFile, str (kelto::printablePath (p)) + " does not exist. Nothing was imported.");
        paths.add (f);
    }
    // The lambda lets the archive ask whether Ctrl-C was pressed, so a long import can stop
    // between its steps instead of being cut off by the signal.
    const auto done = a.importPaths (paths, archive::How::imported, [] { return interrupt::requested(); });
    // Refused files are listed on stderr in both output forms; with --json they appear in the
    // "refused" list as well.
    for (const auto& refused : done.refused)
        sayError ("Not imported: " + kelto::printable (refused));
    const auto text = done.summary();
    if (o.json)
    {
        juce::DynamicObject::Ptr out = new juce::DynamicObject();
        out->setProperty ("files", done.files);
        out->setProperty ("patches", done.dumps);
        out->setProperty ("new", done.newEntries);
        out->setProperty ("already", done.already);
        out->setProperty ("refused", jsonResult::list (done.refused));
        // The object is printed before the failure check below, so a script gets the counts even
        // from a failed import, with the error message in place of the summary.
        out->setProperty ("result", done.result.wasOk() ? text : done.result.getErrorMessage());
        printJson (out.get());
    }
    else
        say (text);
    if (done.result.failed())
        fail (exitCode::badFile, "The archive could not take them: " + str (done.result.getErrorMessage()) + ".");
    // The order of these checks decides the exit code: an archive error comes before Ctrl-C, and
    // Ctrl-C before refused files. An import stopped after one refused file therefore returns
    // interrupted, not badFile.
    if (interrupt::requested())
        return exitCode::interrupted;
    return done.refused.isEmpty() ? exitCode::done : exitCode::badFile;
}

// Combines text, tag and favourites in one query. Finding nothing is no error: the text form
// prints nothing, the JSON form an empty list, and both return done.
int archiveFind (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    archive::Query query;
    query.text = juce::String (o.text);
    query.tag = juce::String (o.tag);
    query.favouritesOnly = o.favourites;
    // The largest int stands for no limit, so the command line lists every match.
    query.limit = std::numeric_limits<int>::max();
    const auto found = a.find (query);
    if (o.json)
    {
        juce::Array<juce::var> list;
        for (const auto& e : found)
            list.add (entryJson (e));
        juce::DynamicObject::Ptr out = new juce::DynamicObject();
        // Setting the property copies the array, so it has to be filled before this line. The same
        // order is kept wherever a list is put into an object in these handlers.
        out->setProperty ("entries", list);
        printJson (out.get());
    }
    else
        for (const auto& e : found)
            say (entryLine (e));
    return exitCode::done;
}

int archiveHistory (const Options& options, const ListOptions& o)
{
    // The place is checked before the archive is opened, so a typing mistake is answered without
    // touching the file.
    const auto parsed = kelto::Place::parse (juce::String (o.place));
    if (! parsed.has_value())
        fail (exitCode::usage, "PLACE must be a bank A to F and a slot 0 to 63, such as A07, not '" + o.place + "'.");
    // The archive is asked by the numeric index, while the output uses the parsed place's own text
    // rather than what was typed.
    const int place = parsed->index();
    auto& a = openArchive (options);
    const auto items = a.history (place);
    if (o.json)
    {
        juce::Array<juce::var> list;
        for (const auto& h : items)
        {
            // Nothing owns this object until list.add wraps it in a juce::var, so no early exit
            // should come between the two.
            auto* v = new juce::DynamicObject();
            v->setProperty ("id", h.patchId);
            v->setProperty ("time", timeText (h.timeMs));
            v->setProperty ("name", h.name);
            v->setProperty ("how", archive::howText (h.how));
            v->setProperty ("operation", h.operation);
            // An item with no file name gives a JSON null; the text form leaves the brackets out.
            v->setProperty ("file", orNull (h.file.isNotEmpty(), h.file));
            v->setProperty ("onKeltoNow", h.onKeltoNow);
            list.add (v);
        }
        juce::DynamicObject::Ptr out = new juce::DynamicObject();
        out->setProperty ("place", parsed->text());
        out->setProperty ("history", list);
        printJson (out.get());
        return exitCode::done;
    }
    // A place without history is a normal answer and still returns done. The JSON form has
    // returned above with an empty "history" list.
    if (items.empty())
        say ("The archive has seen nothing at " + parsed->text() + ".");
    for (const auto& h : items)
        say (timeText (h.timeMs) + "  " + juce::String (h.patchId).paddedLeft (' ', 6) + "  " + kelto::printable (h.name).paddedRight (' ', 16)
             + "  " + archive::howText (h.how) + (h.file.isNotEmpty() ? " (" + kelto::printable (h.file) + ")" : juce::String())
             + (h.onKeltoNow ? "  <- as on the Kelto now" : ""));
    return exitCode::done;
}

// The entry already carries its dump, so one lookup serves both forms: the text gives the dump's
// size, the JSON its bytes.
int archiveShow (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    const auto e = entryOrFail (a, checkId (o.id));
    if (o.json)
    {
        auto v = entryJson (e);
        // The var from entryJson always holds an object, so the pointer is not null, and the
        // property goes into that same object, not into a copy. toHexString puts a space between
        // bytes: F0 and 07 read "f0 07".
        v.getDynamicObject()->setProperty ("dump", juce::String::toHexString (e.dump.getData(), (int) e.dump.getSize()));
        std::cout << juce::JSON::toString (v, true) << '\n';
        return exitCode::done;
    }
    // Place, favourite and note are added only when the entry has them, while the tags line is
    // always there and says "none" for an empty list.
    say ("Entry " + juce::String (e.id) + ": " + kelto::printable (e.name) + "\nContent " + e.hash + ", " + juce::String ((int) e.dump.getSize())
         + " bytes\nSeen " + juce::String (e.sightings) + " times, first " + timeText (e.firstSeenMs) + ", last " + timeText (e.lastSeenMs)
         + (e.lastPlace >= 0 ? " at " + kelto::Place::textOf (e.lastPlace) : juce::String())
         + "\nTags: " + (e.tags.isEmpty() ? juce::String ("none") : e.tags.joinIntoString (", ")) + (e.favourite ? "\nFavourite" : "")
         + (e.note.isNotEmpty() ? "\nNote: " + kelto::printable (e.note) : juce::String()));
    return exitCode::done;
}

// Looks up all the IDs before anything is written, so one unknown number leaves the disk as it
// was. The entries keep the order of the command line, and an ID given twice is passed on twice.
int archiveExport (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    std::vector<archive::Entry> entries;
    for (const auto& id : o.ids)
        entries.push_back (entryOrFail (a, checkId (id)));
    const auto target = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (o.output));
    const auto done = archive::exportEntries (entries, target);
    // The exit code depends on the wording of the error: a message beginning "Two of these", with
    // nothing written, is put down to the arguments, and any other to the files. Changing that
    // text in exportEntries changes the exit code here.
    if (done.result.failed())
        fail (done.written == 0 && done.result.getErrorMessage().startsWith ("Two of these") ? exitCode::usage : exitCode::badFile,
              str (done.result.getErrorMessage()) + ".");
    say (kelto::printable (done.text));
    return exitCode::done;
}

// Serves tag and untag. The lookup comes first so that an unknown number gets its own message and
// the entry's name is at hand for the confirmation.
int archiveTag (const Options& options, const ListOptions& o, bool add)
{
    auto& a = openArchive (options);
    const auto e = entryOrFail (a, checkId (o.id));
    const auto r = add ? a.tag (e.id, juce::String (o.tag)) : a.untag (e.id, juce::String (o.tag));
    // A refused new tag counts as a usage mistake, while a failure to take one off is reported as
    // a problem with the archive file.
    if (r.failed())
        fail (add ? exitCode::usage : exitCode::badFile, str (r.getErrorMessage()) + ".");
    say (juce::String (add ? "Tagged " : "Untagged ") + juce::String (e.id) + " " + kelto::printable (e.name) + ": " + juce::String (o.tag));
    return exitCode::done;
}

int archiveNote (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    const auto e = entryOrFail (a, checkId (o.id));
    const juce::String note (o.note);
    if (const auto r = a.setNote (e.id, note); r.failed())
        fail (exitCode::badFile, "The note could not be kept: " + str (r.getErrorMessage()) + ".");
    // An empty or blank note is announced as removed. Only this message uses the trimmed text;
    // setNote was given the note as typed.
    say (note.trim().isEmpty() ? "Note of " + juce::String (e.id) + " " + kelto::printable (e.name) + " removed."
                               : "Note of " + juce::String (e.id) + " " + kelto::printable (e.name) + ": " + kelto::printable (note.trim()));
    return exitCode::done;
}

// Serves favourite and unfavourite, which differ only in the value passed. The flag is simply set,
// so repeating a command prints the same message again.
int archiveFavourite (const Options& options, const ListOptions& o, bool favourite)
{
    auto& a = openArchive (options);
    const auto e = entryOrFail (a, checkId (o.id));
    if (const auto r = a.setFavourite (e.id, favourite); r.failed())
        fail (exitCode::badFile, "The favourite could not be kept: " + str (r.getErrorMessage()) + ".");
    say (juce::String (e.id) + " " + kelto::printable (e.name) + (favourite ? " is a favourite." : " is no longer a favourite."));
    return exitCode::done;
}

int archiveDuplicates (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    const auto groups = a.duplicates (std::numeric_limits<int>::max());
    // Anything other than sameSound is called "same name" here and in the text output below, so a
    // third kind of group would need a change in both places.
    const auto kindText = [] (archive::DuplicateGroup::Kind k) { return k == archive::DuplicateGroup::Kind::sameSound ? "same sound" : "same name"; };
    if (o.json)
    {
        juce::Array<juce::var> list;
        for (const auto& g : groups)
        {
            auto* v = new juce::DynamicObject();
            v->setProperty ("kind", kindText (g.kind));
            juce::Array<juce::var> entries;
            for (const auto& e : g.entries)
                entries.add (entryJson (e));
            // The entries are copied into the object at this point, so the loop above must have
            // ended first.
            v->setProperty ("entries", entries);
            list.add (v);
        }
        juce::DynamicObject::Ptr out = new juce::DynamicObject();
        out->setProperty ("groups", list);
        printJson (out.get());
        return exitCode::done;
    }
    if (groups.empty())
        say ("No duplicates: no sound is archived under two names, and no name for two sounds.");
    for (const auto& g : groups)
    {
        // The key is printed only for groups that share a name. Groups of one sound show just the
        // number of names, since each entry's line gives its own.
        say (g.kind == archive::DuplicateGroup::Kind::sameSound ? juce::String ("The same sound under " + juce::String ((int) g.entries.size()) + " names:")
                                                                : "The name \"" + kelto::printable (g.key) + "\" for "
                                                                      + juce::String ((int) g.entries.size()) + " entries of other sounds:");
        for (const auto& e : g.entries)
            say (entryLine (e));
    }
    return exitCode::done;
}

// Sizes are plain byte counts in the JSON but rounded, readable sizes in the text, so scripts
// should take the JSON form.
int archiveStats (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    const auto s = a.stats();
    if (o.json)
    {
        juce::DynamicObject::Ptr out = new juce::DynamicObject();
        out->setProperty ("file", a.getFile().getFullPathName());
        out->setProperty ("patches", s.patches);
        out->setProperty ("sightings", s.sightings);
        out->setProperty ("operations", s.operations);
        out->setProperty ("bankSets", s.bankSets);
        out->setProperty ("bytesOnDisk", s.fileBytes);
        out->setProperty ("bytesFree", s.freeBytes);
        printJson (out.get());
        return exitCode::done;
    }
    say ("Archive: " + kelto::printable (a.getFile().getFullPathName()) + "\n" + juce::String (s.patches) + " patches, "
         + juce::String (s.sightings) + " sightings in " + juce::String (s.operations) + " operations, " + juce::String (s.bankSets)
         + (s.bankSets == 1 ? " bank set\n" : " bank sets\n") + juce::File::descriptionOfSizeInBytes (s.fileBytes) + " on disk"
         + (s.freeBytes > 0 ? ", of which " + juce::File::descriptionOfSizeInBytes (s.freeBytes) + " free for new patches" : juce::String()));
    // The free space is mentioned in the text above only when there is some; the JSON reports it
    // even when it is 0.
    return exitCode::done;
}

// Works in passes over all the IDs: look up, check against the bank sets, list, ask, and only then
// remove. A problem with any one entry therefore ends the command while the archive is still
// unchanged.
int archiveDelete (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    std::vector<archive::Entry> entries;
    for (const auto& id : o.ids)
        entries.push_back (entryOrFail (a, checkId (id)));
    // A bank set refers to its entries, so an entry it holds cannot go first. The first such entry
    // ends the command. One set gives: the bank set "X": delete that set; two give: the bank sets
    // "X", "Y": delete those sets.
    for (const auto& e : entries)
        if (const auto sets = a.setsHolding (e.id); ! sets.isEmpty())
            fail (exitCode::usage, "Entry " + std::to_string (e.id) + " is kept in the bank set" + (sets.size() == 1 ? " \"" : "s \"")
                                       + str (sets.joinIntoString ("\", \"")) + "\": delete " + (sets.size() == 1 ? "that set" : "those sets")
                                       + " first (archive set delete). Nothing was deleted.");
    // The list is printed with --yes too, so a script's output shows what was removed.
    for (const auto& e : entries)
        say ("To delete: " + entryLine (e) + " (" + juce::String (e.sightings) + " sightings)");
    // With --yes the question is skipped altogether, and nothing is read from the input.
    if (! o.yes && ! confirmed ("Delete these " + std::to_string (entries.size()) + " entries and their history from the archive?"))
    {
        say ("Nothing was deleted.");
        // The help of this command promises exit 1 for a declined question, so this code and that
        // footer have to change together.
        return exitCode::usage;
    }
    std::vector<juce::int64> ids;
    for (const auto& e : entries)
        ids.push_back (e.id);
    // All the ids go to the archive in one call. The error text says that nothing was deleted, so
    // remove has to take either all of them or none.
    if (const auto r = a.remove (ids); r.failed())
        fail (exitCode::badFile, "Nothing was deleted: " + str (r.getErrorMessage()) + ".");
    say ("Deleted " + juce::String ((int) ids.size()) + " entries.");
    return exitCode::done;
}
// Having no sets is a normal answer: the text form explains how to keep one, the JSON form gives
// an empty list, and both return done.
int setList (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    const auto sets = a.bankSets();
    if (o.json)
    {
        juce::Array<juce::var> list;
        for (const auto& set : sets)
        {
            auto* v = new juce::DynamicObject();
            v->setProperty ("name", set.name);
            v->setProperty ("places", set.places);
            v->setProperty ("created", timeText (set.createdMs));
            list.add (v);
        }
        juce::DynamicObject::Ptr out = new juce::DynamicObject();
        out->setProperty ("sets", list);
        printJson (out.get());
        return exitCode::done;
    }
    if (sets.empty())
        say ("No bank sets: archive set save NAME PATH keeps one.");
    for (const auto& set : sets)
        say (setLine (set));
    return exitCode::done;
}

int setShow (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    const auto set = setOrFail (a, o.name);
    if (o.json)
    {
        juce::Array<juce::var> list;
        for (const auto& [place, id] : set.entries)
        {
            auto* v = new juce::DynamicObject();
            v->setProperty ("place", kelto::Place::textOf (place));
            v->setProperty ("id", id);
            // The name is read from the dump kept for the place. at() throws for a missing key, so
            // a set must have a dump for every place that it lists in entries.
            v->setProperty ("name", PatchLibrary::nameOf (set.dumps.at (place)));
            list.add (v);
        }
        juce::DynamicObject::Ptr out = new juce::DynamicObject();
        out->setProperty ("name", set.info.name);
        out->setProperty ("created", timeText (set.info.createdMs));
        out->setProperty ("places", list);
        printJson (out.get());
        return exitCode::done;
    }
    say (setLine (set.info));
    for (const auto& [place, id] : set.entries)
        say (kelto::Place::textOf (place) + "  " + juce::String (id).paddedLeft (' ', 6) + "  " + kelto::printable (PatchLibrary::nameOf (set.dumps.at (place))));
    return exitCode::done;
}

// Gathers the dumps of all the paths into one map by place, and saves only when every file has
// been read and no place occurs twice. Until then the archive has not been given anything.
int setSave (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    std::map<int, juce::MemoryBlock> dumps;
    for (const auto& path : o.paths)
    {
        const auto read = bankFile::loadAny (path);
        if (! read.ok())
            fail (exitCode::badFile, str (read.error.trim()) + " Nothing was kept.");
        for (const auto& [place, dump] : read.dumps)
        {
            // The test must come before the assignment below, which would silently replace the
            // earlier dump. Two files that both hold a patch for A07 end the command here.
            if (dumps.count (place) != 0)
                fail (exitCode::badFile, "Two patches for " + str (kelto::Place::textOf (place)) + " among the files given; a set holds one a place. Nothing was kept.");
            dumps[place] = dump;
        }
    }
    // A source can be named only when there is exactly one path; with several, an empty juce::File
    // is passed instead.
    const auto from = o.paths.size() == 1 ? juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (o.paths.front())) : juce::File();
    // As in archiveExport, the error's wording picks the exit code: "exists already" is a usage
    // mistake and gets the hint about --replace, anything else counts as a file problem.
    if (const auto r = a.saveBankSet (juce::String (o.name), dumps, o.replace, from); r.failed())
        fail (r.getErrorMessage().contains ("exists already") ? exitCode::usage : exitCode::badFile,
              "Not kept: " + str (r.getErrorMessage()) + (r.getErrorMessage().contains ("exists already") ? " (--replace replaces it)." : "."));
    say ("Kept " + juce::String ((int) dumps.size()) + (dumps.size() == 1 ? " place" : " places") + " as the bank set \""
         + kelto::printable (juce::String (o.name).trim()) + "\".");
    return exitCode::done;
}

int setExport (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    const auto set = setOrFail (a, o.name);
    const auto target = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (o.output));
    // Writes the dumps held in the set itself, so neither the Kelto nor another lookup of the
    // entries is needed.
    if (const auto r = bankFile::saveAny (target, set.dumps); r.failed())
        fail (exitCode::badFile, str (r.getErrorMessage()) + ".");
    say ("Wrote the bank set \"" + kelto::printable (set.info.name) + "\", " + juce::String ((int) set.dumps.size()) + " patches, into "
         + kelto::printable (target.getFullPathName()));
    return exitCode::done;
}

int setDiff (const Options& options, const ListOptions& o)
{
    // The JSON form is switched on before anything else, so it is already in force when the
    // comparison starts to report.
    if (o.json)
        jsonResult::enable();
    auto& a = openArchive (options);
    const auto set = setOrFail (a, o.name);
    // Dresses the set up as the result of reading a bank file, because that is what
    // compareWithKelto takes. Only the dumps are filled in; the two texts tell it how to name this
    // side of the comparison.
    bankFile::Read other;
    other.dumps = set.dumps;
    return compareWithKelto (options, other, "the bank set \"" + set.info.name + "\"", "the set");
}

int setDelete (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    const auto set = setOrFail (a, o.name);
    say ("To delete: " + setLine (set.info) + " (its patches stay in the archive)");
    if (! o.yes && ! confirmed ("Delete the bank set \"" + str (set.info.name) + "\"?"))
    {
        say ("Nothing was deleted.");
        return exitCode::usage;
    }
    // The set is removed by the name the archive returned, not the one typed, so the deletion hits
    // the very set that was shown above.
    if (const auto r = a.removeBankSet (set.info.name); r.failed())
        fail (exitCode::badFile, "Nothing was deleted: " + str (r.getErrorMessage()) + ".");
    say ("Deleted the bank set \"" + kelto::printable (set.info.name) + "\".");
    return exitCode::done;
}
} // namespace

void startArchive (const Options& options)
{
    // Makes repeated calls harmless. While there is no current archive, each call tries the
    // opening again.
    if (archive::recorder::current() != nullptr)
        return;
    // Installed before use() so that it is in place by the time the recorder opens the file. The
    // lambda captures nothing and so depends on no object's lifetime.
    archive::recorder::setProblemHandler ([] (const juce::String& text) { sayError (text); });
    const auto backups = options.emulated ? patchBackup::emulatedRoot() : patchBackup::defaultRoot();
    // A message is only printed, not returned. Callers that need the archive have to look at
    // recorder::current() themselves, as openArchive does.
    if (const auto message = archive::recorder::use (archiveFileFor (options), backups); message.isNotEmpty())
        sayError (message);
}

// The callbacks run while the command line is parsed, after this function has returned. They hold
// options and result by reference, so both must outlive the parsing.
void setupArchive (CLI::App& app, const Options& options, int& result)
{
    auto* group = app.add_subcommand ("archive", "Search, show, export, tag and keep in sets every patch the program has seen");
    group->require_subcommand (1);
    group->footer ("\nThe archive lives in $XDG_DATA_HOME/KeltoUtil/archive.sqlite (~/.local/share when unset);\n"
                   "with --emulated, in \"Emulated Kelto archive.sqlite\" beside it.");
    // CLI11 keeps references to these fields. Each callback holds a copy of the shared pointer,
    // which keeps the fields alive once this function has ended.
    auto o = std::make_shared<ListOptions>();

    auto* imp = group->add_subcommand ("import", "Take .syx files, bank files and folders of them into the archive");
    imp->add_option ("PATH", o->paths, "Files or folders (searched with their subfolders)")->required();
    imp->add_flag ("--json", o->json, "Print one JSON object: files, patches, new, refused");
    imp->callback ([&options, &result, o] { result = archiveImport (options, *o); });

    auto* find = group->add_subcommand ("find", "List the entries whose name, tag or note contains TEXT");
    // TEXT is not marked as required, so leaving it out gives the same empty text as typing "".
    find->add_option ("TEXT", o->text, "Text to look for (any case); \"\" lists all");
    find->add_option ("--tag", o->tag, "Only entries with this tag");
    find->add_flag ("--favourites", o->favourites, "Only favourites");
    find->add_flag ("--json", o->json, "Print one JSON object: {\"entries\": [...]}, each with id, name, hash, lastPlace, sightings, firstSeen, lastSeen, tags, favourite, note");
    find->callback ([&options, &result, o] { result = archiveFind (options, *o); });

    auto* history = group->add_subcommand ("history", "Every version a place has held or been sent, newest first");
    history->add_option ("PLACE", o->place, "Bank and slot, such as A07")->required();
    history->add_flag ("--json", o->json, "Print one JSON object: {\"place\", \"history\": [...]}");
    history->callback ([&options, &result, o] { result = archiveHistory (options, *o); });

    auto* show = group->add_subcommand ("show", "An entry: name, content, when and where it was seen, tags");
    show->add_option ("ID", o->id, "The entry's number")->required();
    show->add_flag ("--json", o->json, "Print one JSON object, with the dump in hex");
    show->callback ([&options, &result, o] { result = archiveShow (options, *o); });

    auto* exp = group->add_subcommand ("export", "Write entries as .syx files into a folder, or as one bank file");
    // The numbers are taken as text so that checkId can refuse bad ones with its own message. For
    // "12 13 -o out.syx" the list is "12" and "13".
    exp->add_option ("ID", o->ids, "Entry numbers")->required();
    exp->add_option ("-o,--output", o->output, "A folder, or a bank file ending in .syx")->required();
    exp->callback ([&options, &result, o] { result = archiveExport (options, *o); });

    auto* tag = group->add_subcommand ("tag", "Tag an entry's sound (it follows the patch when moved or renamed)");
    tag->add_option ("ID", o->id, "The entry's number")->required();
    tag->add_option ("TAG", o->tag, "The tag")->required();
    tag->callback ([&options, &result, o] { result = archiveTag (options, *o, true); });

    // Shares archiveTag with the command above; the last argument of the callback alone makes it
    // remove the tag.
    auto* untag = group->add_subcommand ("untag", "Take a tag off an entry's sound");
    untag->add_option ("ID", o->id, "The entry's number")->required();
    untag->add_option ("TAG", o->tag, "The tag")->required();
    untag->callback ([&options, &result, o] { result = archiveTag (options, *o, false); });

    auto* note = group->add_subcommand ("note", "Keep a note on an entry's sound (\"\" removes it)");
    note->add_option ("ID", o->id, "The entry's number")->required();
    note->add_option ("TEXT", o->note, "The note")->required();
    note->callback ([&options, &result, o] { result = archiveNote (options, *o); });

    auto* favourite = group->add_subcommand ("favourite", "Make an entry's sound a favourite (archive find --favourites lists them)");
    favourite->add_option ("ID", o->id, "The entry's number")->required();
    favourite->callback ([&options, &result, o] { result = archiveFavourite (options, *o, true); });

    auto* unfavourite = group->add_subcommand ("unfavourite", "An entry's sound no longer a favourite");
    unfavourite->add_option ("ID", o->id, "The entry's number")->required();
    unfavourite->callback ([&options, &result, o] { result = archiveFavourite (options, *o, false); });

    auto* duplicates = group->add_subcommand ("duplicates", "Entries that may be one patch twice: a sound under other names, a name for other sounds");
    duplicates->add_flag ("--json", o->json, "Print one JSON object: {\"groups\": [{\"kind\", \"entries\"}, ...]}");
    duplicates->callback ([&options, &result, o] { result = archiveDuplicates (options, *o); });

    auto* set = group->add_subcommand ("set", "Whole banks kept under a name: list, show, save, export, diff, delete");
    // The nested group needs a requirement of its own, since the one on the outer group is already
    // met by the word "set".
    set->require_subcommand (1);
    auto* setListCommand = set->add_subcommand ("list", "The bank sets: name, places, when kept");
    setListCommand->add_flag ("--json", o->json, "Print one JSON object: {\"sets\": [...]}");
    setListCommand->callback ([&options, &result, o] { result = setList (options, *o); });
    auto* setShowCommand = set->add_subcommand ("show", "A bank set's places and their patches");
    setShowCommand->add_option ("NAME", o->name, "The set's name")->required();
    setShowCommand->add_flag ("--json", o->json, "Print one JSON object");
    setShowCommand->callback ([&options, &result, o] { result = setShow (options, *o); });
    auto* setSaveCommand = set->add_subcommand ("save", "Keep bank files or folders of dumps as a set (their patches archived too)");
    setSaveCommand->add_option ("NAME", o->name, "The set's name")->required();
    setSaveCommand->add_option ("PATH", o->paths, "Bank files or folders of dumps, one patch a place")->required();
    setSaveCommand->add_flag ("--replace", o->replace, "Replace a set of that name");
    setSaveCommand->callback ([&options, &result, o] { result = setSave (options, *o); });
    auto* setExportCommand = set->add_subcommand ("export", "Write a bank set as a folder of dumps or one bank file");
    setExportCommand->add_option ("NAME", o->name, "The set's name")->required();
    setExportCommand->add_option ("-o,--output", o->output, "A folder, or a bank file ending in .syx")->required();
    setExportCommand->callback ([&options, &result, o] { result = setExport (options, *o); });
    auto* setDiffCommand = set->add_subcommand ("diff", "List the places where the Kelto holds other patches than a bank set");
    setDiffCommand->add_option ("NAME", o->name, "The set's name")->required();
    setDiffCommand->add_flag ("--json", o->json, "Print one JSON object at the end, as patch diff does");
    // The exit codes are written out as numbers in this text, so they have to be kept in step with
    // what the comparison returns.
    setDiffCommand->footer ("\nReads the set's places from the Kelto as patch diff does; exits 0 when none differ, 6 when some do.\n"
                            "To send a set: archive set export NAME -o set.syx, then patch restore set.syx.");
    setDiffCommand->callback ([&options, &result, o] { result = setDiff (options, *o); });
    auto* setDeleteCommand = set->add_subcommand ("delete", "Delete a bank set, after asking (its patches stay in the archive)");
    setDeleteCommand->add_option ("NAME", o->name, "The set's name")->required();
    setDeleteCommand->add_flag ("--yes", o->yes, "Do not ask (for scripts)");
    setDeleteCommand->callback ([&options, &result, o] { result = setDelete (options, *o); });

    auto* stats = group->add_subcommand ("stats", "How many patches and sightings the archive holds, and its size on disk");
    stats->add_flag ("--json", o->json, "Print one JSON object");
    stats->callback ([&options, &result, o] { result = archiveStats (options, *o); });

    auto* del = group->add_subcommand ("delete", "Delete entries and their history, after asking");
    del->add_option ("ID", o->ids, "Entry numbers")->required();
    del->add_flag ("--yes", o->yes, "Do not ask (for scripts)");
    del->footer ("\nLists the entries, then asks for \"yes\" on the terminal; anything else deletes nothing (exit 1).");
    del->callback ([&options, &result, o] { result = archiveDelete (options, *o); });
}
} // namespace commands
