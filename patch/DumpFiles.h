#pragma once

#include "common/Path.h"
#include "patch/Place.h"
#include "patch/patchData.h"

#include <map>
#include <string>
#include <vector>

// Patch dumps in files, read and written: a folder of single dumps ("A05
// Bass 1.syx", the Dump All and Restore All form) and a bank file (one .syx
// holding many). Below both the library and the restore, which read them.
namespace dumpFiles
{
struct Item
{
    juce::File file;
    std::string path; // as the system gives it (bytes, not necessarily UTF-8)
    patchData patch;
    juce::MidiMessage framed; // the dump as it goes on the wire

    int place() const { return kelto::Place { patch.bank, patch.slot }.index(); }
    juce::String placeText() const { return kelto::Place::textOf (place()); }
    juce::String describe() const { return placeText() + " " + patch.name; } // "A05 Bass 1"
};

// Files that claim the same bank and slot.
struct Clash
{
    juce::String placeText;
    juce::StringArray fileNames;
};

// What a folder holds, ready to send.
struct Plan
{
    juce::File folder;
    std::string folderPath; // as the system gives it; what the messages name
    std::vector<Item> patches; // bank and slot order
    juce::StringArray skipped; // names of the files that are not a patch dump
    juce::StringArray unreadable; // "name (the system's reason)" for files that cannot be read
    // "name (N patches)" for bank files in the folder: a whole memory saved
    // beside the single dumps is left out, not sent twice.
    juce::StringArray bankFiles;
    juce::String folderProblem;   // why the folder itself cannot be listed, if it cannot
    juce::String fileProblem;     // why a bank file was refused, if it was
    std::vector<Clash> clashes;
};

// A folder of dumps, its name and those of its files as the system gives
// them (they need not be UTF-8).
Plan scan (const kelto::files::Path& folder);
// What Restore All takes: a folder of dumps (as scan), or a bank file, one
// .syx holding many dumps, which is refused whole when any part of it is
// not a valid dump (fileProblem says which).
Plan scanAny (const kelto::files::Path& folderOrBankFile);
// A plan of dumps held in memory (place -> dump), e.g. a bank file's or
// the library's pending edits; `source` names them in the folder's stead.
Plan planFor (const std::map<int, juce::MemoryBlock>& dumps, const juce::File& source = {});

// When a plan cannot be sent as it is (no dumps, two files for one place,
// a bank file refused), the console text that says why; otherwise empty.
juce::String refusal (const Plan& plan);

// "Left out, a bank file (restore it on its own): …" when the folder held one; empty otherwise.
juce::String bankFilesLeftOut (const Plan& plan);
} // namespace dumpFiles

// A bank file: one .syx holding patch dumps one after another, nothing else.
namespace bankFile
{
struct Read
{
    std::map<int, juce::MemoryBlock> dumps; // place -> dump
    juce::String error;                     // why the bytes were refused; empty when read
    // A folder's files that were left out: not a patch dump (by name), or
    // unreadable ("name (the system's reason)").
    juce::StringArray notADump, unreadable;
    bool ok() const { return error.isEmpty(); }
};

// Refuses anything that is not a sequence of whole, valid patch dumps, one per
// place at most, and says which message (and at which byte) broke the rule.
Read parse (const juce::MemoryBlock& bytes);
Read load (const kelto::files::Path& file);
// The dumps in place order, concatenated.
juce::MemoryBlock make (const std::map<int, juce::MemoryBlock>& dumps);
juce::Result save (const juce::File& file, const std::map<int, juce::MemoryBlock>& dumps);

// A folder of single dumps (the Dump All and Restore All form) read into
// place -> dump; files that are not dumps are left out and named in `error`
// only when the folder gives no dump at all or two files claim one place.
Read loadFolder (const kelto::files::Path& folder);
// Each dump as "A05 Name.syx" in the folder (made when missing). Stops at the
// first failure, which names the file and the reason.
juce::Result saveFolder (const juce::File& folder, const std::map<int, juce::MemoryBlock>& dumps);
// A bank file when the name ends in .syx (and is no folder), else a folder of dumps.
juce::Result saveAny (const juce::File& bankFileOrFolder, const std::map<int, juce::MemoryBlock>& dumps);
// A folder or a bank file, whichever the path is.
Read loadAny (const kelto::files::Path& folderOrFile);
} // namespace bankFile
