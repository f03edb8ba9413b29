// One run of the scanner over what a command line attaches: the objects opened with the run's
// safety, the program run on them, and everything put back or made final on the way out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/command_line.h"
#include "machine/host/run_report.h"

namespace velmo {

struct ScanSettings {
    // One item of --each: no banner, no prompt, one pass, no key read.
    bool item = false;
    // The report's records are kept (--report or --verdict); with digests and host paths
    // only for --report.
    bool collect = false;
    bool digests = false;
    // The item's name for its records (under --each: the path as given).
    std::string item_name;
    // Under --each with --output: the path below the output directory that the item's
    // objects go to (an image item is that path itself, a folder's files are below it).
    std::string output_item;
    // Under --each: the console's bytes go here rather than to standard output.
    std::string* console_capture = nullptr;
    // Under --each, of the item of an image's further partition: what the items of the image
    // before it changed in their private copies (ImageStore::CarriedChanges), which this
    // item's copy starts from; and whether more partition items follow that want its changes.
    std::string_view carried_changes;
    bool hand_on_changes = false;
};

struct ScanOutcome {
    int code = 0;
    std::vector<ItemRecords> items;
    // Under --each, of an image item: the further FAT partitions of its hard disk, in order,
    // each an item of its own.
    std::vector<unsigned> further_partitions;
    // Under --each, of an image item with further partitions (or with hand_on_changes): the
    // changes of the image's private copy, for the item of its next partition.
    std::string changes;
};

ScanOutcome RunScan(const CommandLine& line, const ScanSettings& settings);

}  // namespace velmo
