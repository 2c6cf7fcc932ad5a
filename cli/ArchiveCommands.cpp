#include "cli/ArchiveCommands.h"

#include "archive/PatchArchive.h"
#include "cli/ExitCodes.h"
#include "cli/Terminal.h"
#include "common/Printable.h"
#include "common/SafeFile.h"
#include "patch/PatchBackup.h"
#include "patch/PatchLibrary.h"
#include "patch/patchData.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

namespace commands
{
namespace
{
juce::File archiveFileFor (const Options& options)
{
    return options.emulated ? archive::Archive::emulatedFile() : archive::Archive::defaultFile();
}

void sayError (const juce::String& text)
{
    std::cerr << text.trimEnd() << '\n' << std::flush;
}

// The archive for a command of this group: one that cannot be opened ends it.
archive::Archive& openArchive (const Options& options)
{
    startArchive (options);
    auto* a = archive::recorder::current();
    if (a == nullptr)
        fail (exitCode::badFile, "The patch archive " + str (archiveFileFor (options).getFullPathName()) + " cannot be used.");
    return *a;
}

juce::String timeText (juce::int64 ms)
{
    return juce::Time (ms).formatted ("%Y-%m-%d %H:%M:%S");
}

juce::int64 checkId (const std::string& text)
{
    const juce::String t (text);
    if (t.isEmpty() || ! t.containsOnly ("0123456789") || t.length() > 15)
        fail (exitCode::usage, "ID must be an entry's number (archive find lists them), not '" + text + "'.");
    return t.getLargeIntValue();
}

archive::Entry entryOrFail (archive::Archive& a, juce::int64 id)
{
    auto e = a.entry (id);
    if (! e.has_value())
        fail (exitCode::usage, "The archive has no entry " + std::to_string (id) + ".");
    return *e;
}

juce::var entryJson (const archive::Entry& e)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("id", e.id);
    o->setProperty ("name", e.name);
    o->setProperty ("hash", e.hash);
    o->setProperty ("lastPlace", orNull (e.lastPlace >= 0, archive::placeText (e.lastPlace)));
    o->setProperty ("sightings", e.sightings);
    o->setProperty ("firstSeen", timeText (e.firstSeenMs));
    o->setProperty ("lastSeen", timeText (e.lastSeenMs));
    o->setProperty ("tags", jsonResult::list (e.tags));
    o->setProperty ("favourite", e.favourite);
    o->setProperty ("note", e.note);
    return o;
}

juce::String entryLine (const archive::Entry& e)
{
    juce::String line;
    line << juce::String (e.id).paddedLeft (' ', 6) << "  " << (e.lastPlace >= 0 ? archive::placeText (e.lastPlace) : juce::String ("---"))
         << "  " << kelto::printable (e.name).paddedRight (' ', 16) << "  " << timeText (e.lastSeenMs);
    if (! e.tags.isEmpty())
        line << "  [" << e.tags.joinIntoString (", ") << "]";
    if (e.favourite)
        line << "  *";
    return line;
}

struct ListOptions
{
    std::string text, tag, place, output, id;
    std::vector<std::string> ids, paths;
    bool json = false, yes = false;
};

int archiveImport (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    juce::Array<juce::File> paths;
    for (const auto& p : o.paths)
    {
        const auto f = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (p));
        if (! f.exists())
            fail (exitCode::badFile, str (kelto::printablePath (p)) + " does not exist. Nothing was imported.");
        paths.add (f);
    }
    const auto done = a.importPaths (paths, archive::How::imported, [] { return interrupt::requested(); });
    for (const auto& refused : done.refused)
        sayError ("Not imported: " + kelto::printable (refused));
    const auto text = "Imported " + juce::String (done.dumps) + " patches from " + juce::String (done.files) + " files, "
                      + juce::String (done.newEntries) + " of them new to the archive.";
    if (o.json)
    {
        juce::DynamicObject::Ptr out = new juce::DynamicObject();
        out->setProperty ("files", done.files);
        out->setProperty ("patches", done.dumps);
        out->setProperty ("new", done.newEntries);
        out->setProperty ("refused", jsonResult::list (done.refused));
        out->setProperty ("result", done.result.wasOk() ? text : done.result.getErrorMessage());
        printJson (out.get());
    }
    else
        say (text);
    if (done.result.failed())
        fail (exitCode::badFile, "The archive could not take them: " + str (done.result.getErrorMessage()) + ".");
    if (interrupt::requested())
        return exitCode::interrupted;
    return done.refused.isEmpty() ? exitCode::done : exitCode::badFile;
}

int archiveFind (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    const auto found = a.find (juce::String (o.text), juce::String (o.tag), 100000);
    if (o.json)
    {
        juce::Array<juce::var> list;
        for (const auto& e : found)
            list.add (entryJson (e));
        juce::DynamicObject::Ptr out = new juce::DynamicObject();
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
    const auto place = archive::placeFromText (juce::String (o.place));
    if (! place.has_value())
        fail (exitCode::usage, "PLACE must be a bank A to F and a slot 0 to 63, such as A07, not '" + o.place + "'.");
    auto& a = openArchive (options);
    const auto items = a.history (*place);
    if (o.json)
    {
        juce::Array<juce::var> list;
        for (const auto& h : items)
        {
            auto* v = new juce::DynamicObject();
            v->setProperty ("id", h.patchId);
            v->setProperty ("time", timeText (h.timeMs));
            v->setProperty ("name", h.name);
            v->setProperty ("how", archive::howText (h.how));
            v->setProperty ("operation", h.operation);
            v->setProperty ("file", orNull (h.file.isNotEmpty(), h.file));
            v->setProperty ("onKeltoNow", h.onKeltoNow);
            list.add (v);
        }
        juce::DynamicObject::Ptr out = new juce::DynamicObject();
        out->setProperty ("place", archive::placeText (*place));
        out->setProperty ("history", list);
        printJson (out.get());
        return exitCode::done;
    }
    if (items.empty())
        say ("The archive has seen nothing at " + archive::placeText (*place) + ".");
    for (const auto& h : items)
        say (timeText (h.timeMs) + "  " + juce::String (h.patchId).paddedLeft (' ', 6) + "  " + kelto::printable (h.name).paddedRight (' ', 16)
             + "  " + archive::howText (h.how) + (h.file.isNotEmpty() ? " (" + kelto::printable (h.file) + ")" : juce::String())
             + (h.onKeltoNow ? "  <- as on the Kelto now" : ""));
    return exitCode::done;
}

int archiveShow (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    const auto e = entryOrFail (a, checkId (o.id));
    if (o.json)
    {
        auto v = entryJson (e);
        v.getDynamicObject()->setProperty ("dump", juce::String::toHexString (e.dump.getData(), (int) e.dump.getSize()));
        std::cout << juce::JSON::toString (v, true) << '\n';
        return exitCode::done;
    }
    say ("Entry " + juce::String (e.id) + ": " + kelto::printable (e.name) + "\nContent " + e.hash + ", " + juce::String ((int) e.dump.getSize())
         + " bytes\nSeen " + juce::String (e.sightings) + " times, first " + timeText (e.firstSeenMs) + ", last " + timeText (e.lastSeenMs)
         + (e.lastPlace >= 0 ? " at " + archive::placeText (e.lastPlace) : juce::String())
         + "\nTags: " + (e.tags.isEmpty() ? juce::String ("none") : e.tags.joinIntoString (", ")) + (e.favourite ? "\nFavourite" : "")
         + (e.note.isNotEmpty() ? "\nNote: " + kelto::printable (e.note) : juce::String()));
    return exitCode::done;
}

int archiveExport (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    std::vector<archive::Entry> entries;
    for (const auto& id : o.ids)
        entries.push_back (entryOrFail (a, checkId (id)));
    const auto target = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (o.output));

    if (target.hasFileExtension ("syx") && ! target.isDirectory())
    {
        // A bank file holds at most one dump per place.
        std::map<int, juce::MemoryBlock> dumps;
        for (const auto& e : entries)
        {
            const int place = juce::jmax (0, e.lastPlace);
            if (dumps.count (place) != 0)
                fail (exitCode::usage, "Two of these entries were last at " + str (archive::placeText (place))
                                           + "; a bank file holds one patch per place. Export them into a folder instead.");
            dumps[place] = e.dump;
        }
        if (const auto r = bankFile::save (target, dumps); r.failed())
            fail (exitCode::badFile, str (r.getErrorMessage()) + ".");
        say ("Wrote " + juce::String ((int) dumps.size()) + " patches into " + kelto::printable (target.getFullPathName()));
        return exitCode::done;
    }

    if (const auto made = kelto::files::makeFolder (target); made.failed())
        fail (exitCode::badFile, str (made.getErrorMessage()) + ".");
    int written = 0;
    for (const auto& e : entries)
    {
        patchData p;
        p.parseDump (e.dump);
        auto file = target.getChildFile (p.getFileName());
        // Never over a file already there: the entry's number tells them apart.
        if (file.exists())
            file = target.getChildFile (file.getFileNameWithoutExtension() + " (" + juce::String (e.id) + ").syx");
        if (const auto r = p.writeToFile (file); r.failed())
            fail (exitCode::badFile, str (r.getErrorMessage()) + ". " + std::to_string (written) + " of " + std::to_string (entries.size())
                                         + " were written.");
        ++written;
    }
    say ("Wrote " + juce::String (written) + " patches into " + kelto::printable (target.getFullPathName()));
    return exitCode::done;
}

int archiveTag (const Options& options, const ListOptions& o, bool add)
{
    auto& a = openArchive (options);
    const auto e = entryOrFail (a, checkId (o.id));
    const auto r = add ? a.tag (e.id, juce::String (o.tag)) : a.untag (e.id, juce::String (o.tag));
    if (r.failed())
        fail (add ? exitCode::usage : exitCode::badFile, str (r.getErrorMessage()) + ".");
    say (juce::String (add ? "Tagged " : "Untagged ") + juce::String (e.id) + " " + kelto::printable (e.name) + ": " + juce::String (o.tag));
    return exitCode::done;
}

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
        out->setProperty ("bytesOnDisk", s.fileBytes);
        printJson (out.get());
        return exitCode::done;
    }
    say ("Archive: " + kelto::printable (a.getFile().getFullPathName()) + "\n" + juce::String (s.patches) + " patches, "
         + juce::String (s.sightings) + " sightings in " + juce::String (s.operations) + " operations\n"
         + juce::File::descriptionOfSizeInBytes (s.fileBytes) + " on disk");
    return exitCode::done;
}

int archiveDelete (const Options& options, const ListOptions& o)
{
    auto& a = openArchive (options);
    std::vector<archive::Entry> entries;
    for (const auto& id : o.ids)
        entries.push_back (entryOrFail (a, checkId (id)));
    for (const auto& e : entries)
        say ("To delete: " + entryLine (e) + " (" + juce::String (e.sightings) + " sightings)");
    if (! o.yes)
    {
        std::cout << "Delete these " << entries.size() << " entries and their history from the archive? Type yes: " << std::flush;
        std::string answer;
        if (! std::getline (std::cin, answer) || (answer != "yes" && answer != "y"))
        {
            say ("Nothing was deleted.");
            return exitCode::usage;
        }
    }
    std::vector<juce::int64> ids;
    for (const auto& e : entries)
        ids.push_back (e.id);
    if (const auto r = a.remove (ids); r.failed())
        fail (exitCode::badFile, "Nothing was deleted: " + str (r.getErrorMessage()) + ".");
    say ("Deleted " + juce::String ((int) ids.size()) + " entries.");
    return exitCode::done;
}
} // namespace

void startArchive (const Options& options)
{
    if (archive::recorder::current() != nullptr)
        return;
    archive::recorder::setProblemHandler ([] (const juce::String& text) { sayError (text); });
    const auto backups = options.emulated ? patchBackup::emulatedRoot() : patchBackup::defaultRoot();
    if (const auto message = archive::recorder::use (archiveFileFor (options), backups); message.isNotEmpty())
        sayError (message);
}

void setupArchive (CLI::App& app, const Options& options, int& result)
{
    auto* group = app.add_subcommand ("archive", "Search, show, export and tag every patch the program has seen");
    group->require_subcommand (1);
    group->footer ("\nThe archive lives in $XDG_DATA_HOME/KeltoUtil/archive.sqlite (~/.local/share when unset);\n"
                   "with --emulated, in \"Emulated Kelto archive.sqlite\" beside it.");
    auto o = std::make_shared<ListOptions>();

    auto* imp = group->add_subcommand ("import", "Take .syx files, bank files and folders of them into the archive");
    imp->add_option ("PATH", o->paths, "Files or folders (searched with their subfolders)")->required();
    imp->add_flag ("--json", o->json, "Print one JSON object: files, patches, new, refused");
    imp->callback ([&options, &result, o] { result = archiveImport (options, *o); });

    auto* find = group->add_subcommand ("find", "List the entries whose name, tag or note contains TEXT");
    find->add_option ("TEXT", o->text, "Text to look for (any case); \"\" lists all");
    find->add_option ("--tag", o->tag, "Only entries with this tag");
    find->add_flag ("--json", o->json, "Print one JSON object: {\"entries\": [...]}");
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
    exp->add_option ("ID", o->ids, "Entry numbers")->required();
    exp->add_option ("-o,--output", o->output, "A folder, or a bank file ending in .syx")->required();
    exp->callback ([&options, &result, o] { result = archiveExport (options, *o); });

    auto* tag = group->add_subcommand ("tag", "Tag an entry's sound (it follows the patch when moved or renamed)");
    tag->add_option ("ID", o->id, "The entry's number")->required();
    tag->add_option ("TAG", o->tag, "The tag")->required();
    tag->callback ([&options, &result, o] { result = archiveTag (options, *o, true); });

    auto* untag = group->add_subcommand ("untag", "Take a tag off an entry's sound");
    untag->add_option ("ID", o->id, "The entry's number")->required();
    untag->add_option ("TAG", o->tag, "The tag")->required();
    untag->callback ([&options, &result, o] { result = archiveTag (options, *o, false); });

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
