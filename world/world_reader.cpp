/*
 * Reads a world file's JSON text into a World, checking every key against a table of known keys.
 * ParseWorld rejects empty text, reads the document, and passes the top-level object to ReadKeys
 * with kWorldKeys, whose entries each read one key into the World. Nested objects have tables of
 * their own: interfaces and their detail, the close action, the run lock and its failure. Printers
 * are read by ReadPrinter. Problems are reported through Fail with the JSON path of the value at
 * fault. DocumentedObjects lists the names from these same tables, so what is read and what is
 * listed come from one place.
 */
#include "world/world_reader.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "world/json_path.h"
#include "world/key_table.h"
#include "world/printer_reader.h"
#include "world/strict_json.h"
#include "world/world_values.h"

namespace velkaro::worlds {

namespace {

using nlohmann::json;

// One Found per key of a detail object, which Gather fills through kDetailKeys.
struct DetailFields {
    Found behaviour, size;
};
constexpr Slots<DetailFields, 2> kDetailKeys({{
    {"behaviour", &DetailFields::behaviour},
    {"size", &DetailFields::size},
}});

void ReadDetail(const json& value, const JsonPath& path, InterfaceSetup& out) {
    // The short form is a bare behaviour name. It is refused for behaviours that need a size, and
    // the message shows the object form to write instead.
    if (value.is_string()) {
        const auto& named = FindBehaviour(value.get_ref<const std::string&>(), path);
        if (named.needsSize) {
            Fail(path, "\"" + std::string(named.name) +
                           "\" needs a size: write {\"behaviour\": \"" + std::string(named.name) +
                           "\", \"size\": N}");
        }
        out.detail = named.behaviour;
        return;
    }
    if (!value.is_object()) {
        Fail(path, "expected a behaviour name or an object, found " + Describe(value));
    }
    const auto fields = Gather(value, path, kDetailKeys);
    if (!fields.behaviour) {
        Fail(fields.behaviour.path, "missing");
    }
    // The detail is set before the size checks. A size is then required exactly when the named
    // behaviour needs one.
    const auto& named =
        FindBehaviour(ReadString(*fields.behaviour, fields.behaviour.path), fields.behaviour.path);
    out.detail = named.behaviour;
    // For example, {"behaviour": "reports-size"} fails at the size key's path, and a behaviour
    // without a size given with "size" fails at that same path.
    if (named.needsSize && !fields.size) {
        Fail(fields.size.path, "missing: \"" + std::string(named.name) + "\" needs a size");
    }
    if (!named.needsSize && fields.size) {
        Fail(fields.size.path, "\"" + std::string(named.name) +
                                   "\" takes no size (only reports-size and "
                                   "fetch-reports-other-size do)");
    }
    // reportedSize keeps its default 0 unless a size was given.
    if (fields.size) {
        out.reportedSize = ReadUint32(*fields.size, fields.size.path);
    }
}

constexpr Keys<InterfaceSetup, 5> kInterfaceKeys({{
    {"path",
     [](auto& value, auto& path, auto& item) {
         item.path = ReadString(value, path);
         // The check looks for an embedded NUL, which would make the stored path differ from what
         // a C-string call on it sees.
         if (item.path.find('\0') != std::string::npos) {
             Fail(path, "a device path cannot contain a NUL character");
         }
     },
     "missing: every interface needs its device path"},
    {"flags", [](auto& value, auto& path, auto& item) { item.flags = ReadUint32(value, path); }},
    {"detail", ReadDetail},
    {"printer",
     [](auto& value, auto& path, auto& item) { item.printer = ReadPrinter(value, path); }},
    {"open_error",
     [](auto& value, auto& path, auto& item) {
         // The check looks at item.printer as set by the "printer" entry. An interface with a
         // printer is opened through that printer, so an open error would have nothing to
         // describe.
         if (item.printer) {
             Fail(path,
                  "only an interface without a printer has an open error (its path cannot "
                  "be opened)");
         }
         item.openError = ReadErrorCode(value, path);
     }},
}});

struct CloseWindowFields {
    Found during, index;
};
constexpr Slots<CloseWindowFields, 2> kCloseWindowKeys({{
    {"during", &CloseWindowFields::during},
    {"index", &CloseWindowFields::index},
}});

CloseWindowAction ReadCloseWindow(const json& value, const JsonPath& path) {
    // Both "during" and "index" are required. Leaving close_window out altogether keeps the
    // default, During::Never.
    const auto f = Gather(value, path, kCloseWindowKeys);
    CloseWindowAction action;
    if (!f.during) {
        Fail(f.during.path, "missing (\"process-messages\" or \"message-box\")");
    }
    const std::string_view kind = ReadString(*f.during, f.during.path);
    if (kind == "process-messages") {
        action.during = CloseWindowAction::During::ProcessMessages;
    } else if (kind == "message-box") {
        action.during = CloseWindowAction::During::MessageBox;
    } else {
        Fail(f.during.path,
             "unknown moment \"" + Printable(kind) + "\" (known: process-messages, message-box)");
    }
    if (!f.index) {
        Fail(f.index.path, "missing: the zero-based number of the call or box");
    }
    // INT_MAX is passed as the bound so the value fits the int field.
    action.index = static_cast<int>(ReadUnsigned(*f.index, f.index.path, INT_MAX));
    return action;
}

// The interfaces in bus order. A device path that an earlier interface has is a
// problem at the later one: the simulation finds a device by its path, as Windows
// does.
std::vector<InterfaceSetup> ReadInterfaces(const json& value, const JsonPath& path) {
    if (!value.is_array()) {
        Fail(path, "expected an array, found " + Describe(value));
    }
    std::vector<InterfaceSetup> interfaces;
    interfaces.reserve(value.size());
    // Maps each path to the first interface that had it. For paths [a, b, a], the emplace at index
    // 2 fails and the message names index 0's path.
    std::unordered_map<std::string, std::size_t> seenPaths(value.size());
    // The total runs over all interfaces, not per printer. For example, 100 reply bytes at
    // interface 0 plus 50 waiting bytes at interface 1 are checked as 150 at interface 1.
    std::size_t replyTotal = 0;
    for (const json& item : value) {
        // The index is taken before push_back, so it is the item's position in the JSON array.
        const std::size_t index = interfaces.size();
        const JsonPath itemPath = path.Index(index);
        InterfaceSetup read;
        ReadKeys(item, itemPath, kInterfaceKeys, read);
        const auto [seen, added] = seenPaths.emplace(read.path, index);
        if (!added) {
            Fail(itemPath.Child(kInterfaceKeys.names[0]),
                 "the same device path as " + path.Index(seen->second).Text() +
                     ".path; device paths are unique on a bus");
        }
        if (read.printer) {
            for (const auto& reply : read.printer->replies) {
                replyTotal += reply.bytes.size();
            }
            replyTotal += read.printer->waitingOutput.size();
            CheckReplyTotal(replyTotal, itemPath);
        }
        interfaces.push_back(std::move(read));
    }
    return interfaces;
}

// "call" fills the number and "error" the value of each entry.
constexpr Slots<CallFields, 2> kFailingCallKeys({{
    {"call", &CallFields::number},
    {"error", &CallFields::value},
}});

// Which of the program's waits, cancels or closes fail, and with what error.
std::map<std::uint32_t, std::uint32_t> ReadFailingCalls(const json& value, const JsonPath& path) {
    // Entries are read through ReadNumberedCalls, with ReadErrorCode reading each error.
    return ReadNumberedCalls(value, path, kFailingCallKeys, ReadErrorCode);
}

struct RunLockFields {
    Found heldUntilMs, fails;
};
constexpr Slots<RunLockFields, 2> kRunLockKeys({{
    {"held_until_ms", &RunLockFields::heldUntilMs},
    {"fails", &RunLockFields::fails},
}});
struct LockFailureFields {
    Found call, error;
};
constexpr Slots<LockFailureFields, 2> kLockFailureKeys({{
    {"call", &LockFailureFields::call},
    {"error", &LockFailureFields::error},
}});

RunLockSetup ReadRunLock(const json& value, const JsonPath& path) {
    const auto f = Gather(value, path, kRunLockKeys);
    // Exactly one of the two keys is allowed. This check rejects both, and the next one rejects
    // neither.
    if (f.heldUntilMs.value != nullptr && f.fails.value != nullptr) {
        Fail(f.fails.path, "a lock that cannot be made is held by no other run either");
    }
    if (!f.heldUntilMs && !f.fails) {
        Fail(path, "give held_until_ms or fails");
    }
    RunLockSetup lock;
    if (f.heldUntilMs) {
        const std::optional<std::uint32_t> until =
            ReadMsOrNever(*f.heldUntilMs, f.heldUntilMs.path);
        // An empty result from ReadMsOrNever means never, mapped to kForEver. Widening a 32-bit
        // value to 64 bits keeps every given moment below kForEver.
        lock.heldUntilMs = until ? std::uint64_t{*until} : RunLockSetup::kForEver;
    }
    if (f.fails) {
        const auto failure = Gather(*f.fails, f.fails.path, kLockFailureKeys);
        if (!failure.call) {
            Fail(failure.call.path, "missing: the name of the call that fails");
        }
        const std::string_view call = ReadString(*failure.call, failure.call.path);
        // The name must be 1 to 64 ASCII letters or digits, so "CreateMutexW" passes and
        // "Create_Mutex" fails.
        if (call.empty() || call.size() > 64 || !std::all_of(call.begin(), call.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            })) {
            Fail(failure.call.path, "expected the name of a Windows call, letters and digits");
        }
        // The error stays 0 unless "error" is given, which by RunLockSetup's rule means a failure
        // without an error code.
        lock.fails = RunLockSetup::Failure{std::string(call), 0};
        if (failure.error) {
            lock.fails->error = ReadErrorCode(*failure.error, failure.error.path);
        }
    }
    return lock;
}

// A new top-level key is one entry here, where docs/worlds.md's table has it.
constexpr Keys<World, 18> kWorldKeys({{
    {"description",
     [](auto& value, auto& path, auto& world) { world.description = ReadString(value, path); }},
    {"interfaces",
     [](auto& value, auto& path, auto& world) {
         world.simulated.interfaces = ReadInterfaces(value, path);
     },
     "missing: list the interfaces in bus order ([] for none)"},
    {"class_devs_error",
     [](auto& value, auto& path, auto& world) {
         world.simulated.classDevsError = ReadErrorCode(value, path);
     }},
    {"create_event_failures",
     [](auto& value, auto& path, auto& world) {
         world.simulated.createEventFailures = ReadUint32(value, path);
     }},
    {"close_window", [](auto& value, auto& path,
                        auto& world) { world.closeWindow = ReadCloseWindow(value, path); }},
    {"failing_class_devs",
     [](auto& value, auto& path, auto& world) {
         world.simulated.failingClassDevs = ReadFailingCalls(value, path);
     }},
    {"failing_waits",
     [](auto& value, auto& path, auto& world) {
         world.simulated.failingWaits = ReadFailingCalls(value, path);
     }},
    {"failing_cancels",
     [](auto& value, auto& path, auto& world) {
         world.simulated.failingCancels = ReadFailingCalls(value, path);
     }},
    {"failing_closes",
     [](auto& value, auto& path, auto& world) {
         world.simulated.failingCloses = ReadFailingCalls(value, path);
     }},
    {"args",
     [](auto& value, auto& path, auto& world) {
         // Each argument is read at its own indexed path, so a non-string item is reported at its
         // position.
         if (!value.is_array()) {
             Fail(path, "expected an array of strings, found " + Describe(value));
         }
         std::size_t arg = 0;
         for (const json& item : value) {
             world.args.emplace_back(ReadString(item, path.Index(arg++)));
         }
     }},
    {"log_file_error",
     [](auto& value, auto& path, auto& world) { world.logFileError = ReadErrorCode(value, path); }},
    {"interactive_session", [](auto& value, auto& path,
                               auto& world) { world.interactiveSession = ReadBool(value, path); }},
    {"run_lock",
     [](auto& value, auto& path, auto& world) { world.runLock = ReadRunLock(value, path); }},
    {"station_flags",
     [](auto& value, auto& path, auto& world) {
         const std::string_view flags = ReadString(value, path);
         if (flags != "readable" && flags != "unreadable") {
             Fail(path, "expected \"readable\" or \"unreadable\", found " + Describe(value));
         }
         // Only the two words pass the check above, so anything other than "readable" here is
         // "unreadable".
         world.stationFlagsReadable = flags == "readable";
     }},
    {"session",
     [](auto& value, auto& path, auto& world) {
         using Session = World::Session;
         // "session-0" maps to Services, which WriteWorldLines writes back as session=session-0.
         static const std::array<std::pair<std::string_view, Session>, 4> kSessions = {{
             {"active", Session::Active},
             {"disconnected", Session::Disconnected},
             {"session-0", Session::Services},
             {"unknown", Session::Unknown},
         }};
         const std::string_view name = ReadString(value, path);
         for (const auto& [text, session] : kSessions) {
             if (name == text) {
                 world.session = session;
                 return;
             }
         }
         Fail(path, "expected \"active\", \"disconnected\", \"session-0\" or \"unknown\", found " +
                        Describe(value));
     }},
    {"log_open_ms",
     [](auto& value, auto& path, auto& world) { world.logOpenMs = ReadUint32(value, path); }},
    {"log_flush_ms",
     [](auto& value, auto& path, auto& world) { world.logFlushMs = ReadUint32(value, path); }},
    {"log_volume_without_owners",
     [](auto& value, auto& path, auto& world) {
         world.logVolumeWithoutOwners = ReadBool(value, path);
     }},
}});

}  // namespace

// In the order of docs/worlds.md's tables: a printer's objects come between the
// interface's and the close action's.
std::span<const FormatObject> DocumentedObjects() {
    // The list is built once on first use, in a fixed order: top level, interface, the printer
    // objects, close action, run lock, then run lock failure.
    static const std::vector<FormatObject> objects = [] {
        std::vector<FormatObject> all{{"Top level", kWorldKeys.names},
                                      {"Interface", kInterfaceKeys.names}};
        const auto printer = PrinterObjects();
        all.insert(all.end(), printer.begin(), printer.end());
        all.push_back({"Close action", kCloseWindowKeys.names});
        all.push_back({"Run lock", kRunLockKeys.names});
        all.push_back({"Run lock failure", kLockFailureKeys.names});
        return all;
    }();
    return objects;
}

World ParseWorld(std::string_view jsonText) {
    // Empty text gets its own message before any parsing.
    if (jsonText.empty()) {
        throw JsonError("the file is empty; a world is one JSON object");
    }
    try {
        World world;
        // Reading starts from the document root, with an empty JsonPath.
        ReadKeys(ReadJsonDocument(jsonText), JsonPath(), kWorldKeys, world);
        return world;
    } catch (const nlohmann::json::exception& error) {
        // Every library error of the parse comes through the document's reader; this
        // is for one the reading itself might meet, and says so rather than abort.
        throw JsonError("the world cannot be read (JSON library error " + std::to_string(error.id) +
                        ")");
    }
}

World LoadWorldFile(const std::string& fileName) {
    // Reads the whole file as text, then parses it as ParseWorld does for any text.
    return ParseWorld(ReadFileText(fileName, "world"));
}

}  // namespace velkaro::worlds
