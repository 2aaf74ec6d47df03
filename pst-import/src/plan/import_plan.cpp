/*
 * Builds the plan of a new store from a list of input paths. Each input is walked by its kind:
 * directories recurse and return a folder, an mbox may return one, and single messages go into the
 * folder the caller passes down. Neighbouring .eml files of a directory can be parsed together on
 * a pool and are still placed in order. Inputs that cannot be read or used become skip entries in
 * the shared lists and do not stop the walk. Once the folders are merged by name, the plan is
 * finished by renaming, stamping the time and counting.
 */
#include "kelvane/pst-import/import_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kelvane/pst-format/le/ascii.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-import/eml_reader.hpp"
#include "kelvane/pst-import/mbox_split.hpp"
#include "kelvane/pst-import/msg_conversion.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"

namespace kelvane {
namespace {

constexpr std::string_view kUnsupportedType =
    "unsupported file type (expected .eml, .msg, .mbox, or an mbox without extension)";
// A PST or OST among the inputs: its messages reach a new PST another way.
constexpr std::string_view kStoreGiven = "; for a PST or OST use merge or convert";

// Merges folders into one list by name, with an index of the names the list
// holds, so that merging many folders costs one lookup each.
class PlanFolderMerger {
public:
    explicit PlanFolderMerger(std::vector<PlanFolder>& list) : list_(list) {
        // The index holds positions, not pointers, because the list may move its folders when it
        // grows. While the merger lives, nothing else may add, remove or rename folders in the
        // list.
        index_.reserve(list.size());
        for (size_t i = 0; i < list.size(); ++i) index_.emplace(list[i].name, i);  // the first of a name wins
    }

    // Inputs a/Mail and b/Mail, each with a directory Inbox, give one Mail with one Inbox that
    // holds the messages of a and then those of b.
    void merge(PlanFolder&& folder) {
        const auto found = index_.find(folder.name);
        if (found == index_.end()) {
            // The index entry goes first: the name is still in the folder, and the size is still
            // the position the folder will get.
            index_.emplace(folder.name, list_.size());
            list_.push_back(std::move(folder));
            return;
        }
        PlanFolder& into = list_[found->second];
        append_folder_messages(into, folder);
        if (folder.children.empty()) return;
        // Folders of equal names merge their children by the same rule, level by level, with an
        // index built for this one merge.
        PlanFolderMerger children(into.children);
        for (PlanFolder& child : folder.children) children.merge(std::move(child));
    }

private:
    std::vector<PlanFolder>& list_;
    std::unordered_map<std::string, size_t> index_;
};

// The last three are no formats to parse: sniff means the first bytes must decide, store is
// refused with a hint to other commands, and unsupported is refused plainly.
enum class FileKind : uint8_t { eml, msg, mbox, sniff, store, unsupported };

// The kind by the extension: the part after the last dot of the last
// component, ASCII letters lowered; a name whose only dot is its first
// character has none (and is sniffed like a name without a dot).
FileKind kind_by_extension(const std::filesystem::path& path) {
    const std::optional<std::string> name = import_file_name(path.native());
    if (!name) return FileKind::unsupported;
    const size_t dot = name->rfind('.');
    // "Report.EML" gives eml and "a.old.mbox" gives mbox, while "Inbox" and ".mbox" are sniffed. A
    // name that ends in a dot has an empty extension and is unsupported.
    if (dot == std::string::npos || dot == 0) return FileKind::sniff;
    const std::string ext = ascii_lower(std::string_view(*name).substr(dot + 1));
    if (ext == "eml") return FileKind::eml;
    if (ext == "msg") return FileKind::msg;
    if (ext == "mbox" || ext == "mbx") return FileKind::mbox;
    if (ext == "pst" || ext == "ost") return FileKind::store;
    return FileKind::unsupported;
}

// True when the file opens and one read of 5 bytes gives exactly "From ".
bool starts_like_mbox(ImportFileSystem& fs, const std::filesystem::path& path) {
    auto reader = fs.open_input_reader(path);
    if (!reader) return false;
    std::array<uint8_t, 5> head{};
    auto got = (*reader)->read(head);
    // A file shorter than 5 bytes gives a smaller count and fails here, before the unfilled rest
    // of head could be compared.
    return got && *got == head.size() && std::equal(head.begin(), head.end(), "From ");
}

void skip(ImportWalkContext& context, const std::string& origin, std::string_view code, std::string reason) {
    // The empty number marks a skip of the whole input; for a message inside an mbox its number is
    // passed instead.
    push_skipped_input(context.lists, origin, std::nullopt, code, std::move(reason));
}

// The .eml files of one directory that follow each other in the walk, read
// and parsed together on the keeping's pool, then placed in order, so that
// the lists come out as if each file were read and parsed in turn. Where the
// file system reads files from several threads at once, the workers read
// them too (a batch is then bounded by the sizes the walk saw); otherwise
// they are read here as they are taken. Used only when messages are sourced
// and parsed on a pool.
class EmlBatch {
public:
    // The batch keeps references and a view of the path, so the caller's objects must outlive it.
    // Nothing is flushed on destruction: the caller has to flush after its last entry.
    EmlBatch(ImportWalkContext& context, PlanFolder& folder, std::string_view folder_path)
        : context_(context), folder_(folder), folder_path_(folder_path) {}

    // Takes the entry when it is an .eml file to read; false for anything
    // else (the caller flushes the batch and walks the entry itself).
    bool take(const std::filesystem::path& entry) {
        ImportMessageFiles* files = context_.keeping.files.get();
        // The tests that need no file access come first, so other entries are not looked up twice.
        if (!files || !files->pool() || kind_by_extension(entry) != FileKind::eml) return false;
        const auto stat = context_.fs.stat_input_entry(entry);
        // A failed lookup, a symbolic link or a directory named like an .eml file goes back to the
        // caller, and walk_import_input handles or reports it.
        if (!stat || stat->kind != InputKind::file) return false;
        std::string origin = import_path_text(entry);
        if (stat->size && context_.fs.reads_files_concurrently()) {
            // No more than the limit is counted for one file, so a huge file that would be refused
            // anyway does not weigh more than one at the limit.
            bytes_ += std::min<uint64_t>(*stat->size, kEmlFileLimit);
            pending_.push_back(Pending{entry, std::move(origin), std::nullopt});
        } else {
            // Read on the walking thread. A failure is kept in the entry and reported in consume,
            // so that its skip appears in the right order.
            auto bytes = context_.fs.read_input_file(entry, kEmlFileLimit);
            bytes_ += bytes ? bytes->size() : 0;
            pending_.push_back(Pending{entry, std::move(origin), std::move(bytes)});
        }
        // The file that reaches the bound is still part of the batch, so a batch may exceed 16 MiB
        // by up to one file.
        if (bytes_ >= kBatchBytes || pending_.size() >= files->batch_messages()) flush();
        return true;
    }

    void flush() {
        if (pending_.empty()) return;
        // Runs on the pool's workers, so it touches nothing but its own entry and leaves the
        // shared lists to consume. The bytes are moved out, which is why an entry can be produced
        // just once.
        const auto produce = [&](size_t i) -> Produced {
            Pending& p = pending_[i];
            auto bytes = p.bytes ? std::move(*p.bytes) : context_.fs.read_input_file(p.path, kEmlFileLimit);
            if (!bytes) return Produced{std::unexpected(bytes.error()), std::nullopt, 0};
            const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            // The digest starts as a placeholder, since a parsed message already brings it and the
            // bytes are then hashed once, not twice.
            Produced out{Sha256Digest{}, read_import_eml(text, std::nullopt), bytes->size()};
            // A message read whole has the digest of the file's bytes.
            *out.file = *out.read ? (*out.read)->place.raw : Sha256().digest(*bytes);
            return out;
        };
        // The lists, the folder and the file table are changed here without a lock, in the order
        // of the entries.
        const auto consume = [&](size_t i, Produced& produced) {
            const Pending& p = pending_[i];
            if (context_.progress) context_.progress->advance(produced.size);
            if (!produced.file) {
                skip(context_, p.origin, kSkipIoError, "cannot read: " + display_io_error(produced.file.error()));
                return true;
            }
            // Recorded before the refusal is looked at: a file that was read counts as a source
            // even when it gives no message.
            record_import_source(context_.lists, p.path, *produced.file);
            auto& read = *produced.read;
            if (!read) {
                skip(context_, p.origin, eml_refusal_code(read.error()), std::string(eml_refusal_text(read.error())));
                return true;
            }
            read->place.file = context_.keeping.files->add_file(p.path);
            place_import_message(context_.keeping, context_.lists, folder_, folder_path_, InputOrigin{p.origin, std::nullopt},
                                 std::move(*read));
            return true;
        };
        context_.keeping.files->pool()->run<Produced>(pending_.size(), produce, consume);
        // Cleared after the run, because produce and consume both refer to the entries by index.
        pending_.clear();
        bytes_ = 0;
    }

private:
    static constexpr uint64_t kBatchBytes = uint64_t{16} << 20;
    struct Pending {
        std::filesystem::path path;
        std::string origin;
        // The file's bytes (or why it could not be read) when read here.
        std::optional<std::expected<std::vector<uint8_t>, std::error_code>> bytes;
    };
    // One file read and parsed: its digest or why it could not be read, and
    // the message or why it was refused (when it was read).
    struct Produced {
        std::expected<Sha256Digest, std::error_code> file;
        std::optional<std::expected<ReadImportMessage, EmlRefusal>> read;
        uint64_t size = 0;  // the bytes read
    };
    ImportWalkContext& context_;
    PlanFolder& folder_;
    std::string_view folder_path_;
    std::vector<Pending> pending_;
    uint64_t bytes_ = 0;
};

std::optional<PlanFolder> walk_directory(ImportWalkContext& context, const std::filesystem::path& path,
                                         const std::string& origin, std::string_view parent_folder_path,
                                         uint32_t depth) {
    // An input given by the user has depth 0. A directory at exactly the limit is still walked;
    // the next level down is skipped.
    if (depth > kImportMaxDirectoryDepth) {
        skip(context, origin, kSkipTooDeep, fmt::format("directory nested deeper than {}", kImportMaxDirectoryDepth));
        return std::nullopt;
    }
    // A path that gives no name uses "Imported", so its folder later merges with the one for loose
    // messages.
    const std::string name = import_file_name(path.native()).value_or("Imported");
    const std::string folder_path = fmt::format("{}/{}", parent_folder_path, name);
    auto listed = context.fs.list_input_directory(path);
    if (!listed) {
        skip(context, origin, kSkipIoError, "cannot list directory: " + display_io_error(listed.error()));
        return std::nullopt;
    }
    // Entries of one directory differ only in their last component: by its
    // bytes (std::string compares as unsigned bytes).
    std::vector<std::pair<std::string, std::filesystem::path>> entries;
    entries.reserve(listed->size());
    for (std::filesystem::path& entry : *listed) {
        std::string key = entry.filename().native();
        entries.emplace_back(std::move(key), std::move(entry));
    }
    // A listing may come in any order; sorting makes the plan the same on each run. By bytes,
    // "B.eml" comes before "a.eml".
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    PlanFolder folder = new_plan_folder(name);
    PlanFolderMerger children(folder.children);
    EmlBatch batch(context, folder, folder_path);
    for (const auto& [key, entry] : entries) {
        if (batch.take(entry)) continue;
        // The waiting .eml files sort before this entry, so they must be placed before it is
        // walked.
        batch.flush();
        // This folder is passed as the default, so a single message lands in it directly, while a
        // subdirectory or an mbox comes back as a child to merge.
        if (auto child = walk_import_input(context, entry, folder, folder_path, depth + 1)) {
            children.merge(std::move(*child));
        }
    }
    batch.flush();
    // Returned even when nothing was imported, so an empty directory still gives a folder.
    return folder;
}

}  // namespace

uint64_t count_import_input_bytes(ImportFileSystem& fs, const std::vector<std::filesystem::path>& inputs) {
    uint64_t total = 0;
    std::vector<std::pair<std::filesystem::path, uint32_t>> work;  // a path and its depth
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) work.emplace_back(*it, 0);
    while (!work.empty()) {
        // Moved out before pop_back destroys the entry. The explicit stack keeps deep trees from
        // using up the call stack.
        auto [path, depth] = std::move(work.back());
        work.pop_back();
        const auto stat = fs.stat_input_entry(path);
        // Failures are passed over in silence because the walk meets the same paths later and
        // reports them. Links are left out since the walk does not follow them.
        if (!stat || stat->kind == InputKind::symbolic_link) continue;
        if (stat->kind == InputKind::file) {
            if (kind_by_extension(path) != FileKind::unsupported) total += stat->size.value_or(0);
            continue;
        }
        // The same bound as in walk_directory, so bytes that the walk will not reach are not
        // counted.
        if (depth > kImportMaxDirectoryDepth) continue;
        auto listed = fs.list_input_directory(path);
        if (!listed) continue;
        for (std::filesystem::path& entry : *listed) work.emplace_back(std::move(entry), depth + 1);
    }
    return total;
}

void import_msg_file(ImportWalkContext& context, const std::filesystem::path& path, PlanFolder& folder,
                     std::string_view folder_path) {
    const std::string origin = import_path_text(path);
    auto bytes = context.fs.read_input_file(path, kImportMsgLimits.max_bytes);
    if (!bytes) {
        skip(context, origin, kSkipIoError, "cannot read: " + display_io_error(bytes.error()));
        return;
    }
    if (context.progress) context.progress->advance(bytes->size());
    // Taken before the conversion, so a refused .msg is still recorded as a source.
    record_import_source(context.lists, path, Sha256().digest(*bytes));
    // With a file table the message also needs its place and digests for a later reread; without
    // one it is converted and stored whole in the folder.
    if (context.keeping.files) {
        auto read = read_import_msg(*bytes);
        if (!read) {
            skip(context, origin, read.error().code(), read.error().to_string());
            return;
        }
        // Added after the message was accepted, so refused files take up no index.
        read->place.file = context.keeping.files->add_file(path);
        place_import_message(context.keeping, context.lists, folder, folder_path, InputOrigin{origin, std::nullopt},
                             std::move(*read));
        return;
    }
    auto converted = open_msg_input(*bytes);
    if (!converted) {
        skip(context, origin, converted.error().code(), converted.error().to_string());
        return;
    }
    // The entry copies the subject and takes the notes before the message itself is moved into the
    // folder.
    context.lists.imported.push_back(ImportedEntry{InputOrigin{origin, std::nullopt}, std::string(folder_path),
                                                   converted->message.subject, std::move(converted->notes)});
    folder.messages.push_back(std::move(converted->message));
}

// An empty result is no sign of failure: an .eml or .msg goes into default_folder and returns
// nothing, just like a skipped input. A folder comes back for a directory or an mbox, and the
// caller merges it.
std::optional<PlanFolder> walk_import_input(ImportWalkContext& context, const std::filesystem::path& path,
                                            PlanFolder& default_folder, std::string_view parent_folder_path,
                                            uint32_t depth) {
    const std::string origin = import_path_text(path);
    auto stat = context.fs.stat_input_entry(path);
    if (!stat) {
        skip(context, origin, kSkipIoError, "cannot access: " + display_io_error(stat.error()));
        return std::nullopt;
    }
    switch (stat->kind) {
        case InputKind::directory: return walk_directory(context, path, origin, parent_folder_path, depth);
        case InputKind::symbolic_link:
            skip(context, origin, kSkipSymbolicLink, "symbolic link not followed");
            return std::nullopt;
        case InputKind::file: break;
    }
    FileKind file_kind = kind_by_extension(path);
    // The file is opened just when its name does not decide. Afterwards the kind is mbox or
    // unsupported, so sniff does not reach the switch below with a meaning of its own.
    if (file_kind == FileKind::sniff) {
        file_kind = starts_like_mbox(context.fs, path) ? FileKind::mbox : FileKind::unsupported;
        // Counted in the reading stage's total, and read no further.
        if (file_kind == FileKind::unsupported && context.progress) context.progress->advance(stat->size.value_or(0));
    }
    switch (file_kind) {
        case FileKind::eml: {
            auto bytes = context.fs.read_input_file(path, kEmlFileLimit);
            if (!bytes) {
                skip(context, origin, kSkipIoError, "cannot read: " + display_io_error(bytes.error()));
                return std::nullopt;
            }
            if (context.progress) context.progress->advance(bytes->size());
            // Recorded before parsing, as in the batch, so that the lists do not depend on which
            // way a file took.
            record_import_source(context.lists, path, Sha256().digest(*bytes));
            const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            if (context.keeping.files) {
                auto read = read_import_eml(text, std::nullopt);
                if (!read) {
                    skip(context, origin, eml_refusal_code(read.error()), std::string(eml_refusal_text(read.error())));
                    return std::nullopt;
                }
                read->place.file = context.keeping.files->add_file(path);
                place_import_message(context.keeping, context.lists, default_folder, parent_folder_path,
                                     InputOrigin{origin, std::nullopt}, std::move(*read));
                return std::nullopt;
            }
            import_eml_bytes(context.lists, text, std::nullopt, InputOrigin{origin, std::nullopt}, default_folder,
                             parent_folder_path);
            return std::nullopt;
        }
        case FileKind::msg: import_msg_file(context, path, default_folder, parent_folder_path); return std::nullopt;
        case FileKind::mbox: {
            if (!context.keeping.files) {
                return import_mbox_file(context.fs, context.lists, path, parent_folder_path, kMboxMessageLimit, nullptr,
                                        context.progress);
            }
            // The sink must live through the whole import: its destructor drops queued batches and
            // joins the placing thread if the split throws.
            SourcedMboxSink sink(context.keeping);
            return import_mbox_file(context.fs, context.lists, path, parent_folder_path, kMboxMessageLimit, &sink,
                                    context.progress);
        }
        case FileKind::store:
            skip(context, origin, kSkipUnsupportedType, std::string(kUnsupportedType) + std::string(kStoreGiven));
            return std::nullopt;
        case FileKind::sniff:
        case FileKind::unsupported: break;
    }
    skip(context, origin, kSkipUnsupportedType, std::string(kUnsupportedType));
    return std::nullopt;
}

// Sets the time on messages stored whole. Those behind a message source are not in these lists and
// get the same time from load. The pointers on the stack stay valid because no list is resized
// here.
void stamp_import_time(std::vector<PlanFolder>& folders, uint64_t time) {
    std::vector<PlanFolder*> work;
    for (PlanFolder& f : folders) work.push_back(&f);
    while (!work.empty()) {
        PlanFolder* f = work.back();
        work.pop_back();
        for (PlanMessage& m : f->messages) m.import_time = time;
        for (PlanFolder& c : f->children) work.push_back(&c);
    }
}

std::optional<std::string> rename_deleted_items_folder(std::vector<PlanFolder>& top_folders, ImportDetails& details) {
    // One match is enough at this level, since the merger has left no two top folders with the
    // same name.
    const auto it = std::find_if(top_folders.begin(), top_folders.end(),
                                 [](const PlanFolder& f) { return f.name == kStoreDeletedItemsName; });
    if (it == top_folders.end()) return std::nullopt;
    std::unordered_set<std::string> taken;
    for (const PlanFolder& f : top_folders) taken.insert(f.name);
    std::string name;
    // Counts up from 2 to the first free name: if both the plain name and "(2)" are taken, the
    // folder gets "(3)". The set is finite, so the loop ends.
    for (uint64_t n = 2;; ++n) {
        name = fmt::format("{} ({})", kStoreDeletedItemsName, n);
        if (!taken.contains(name)) break;
    }
    it->name = name;
    const std::string old_path = fmt::format("/{}", kStoreDeletedItemsName);
    details.imported.rename_folders([&](std::string_view folder) -> std::optional<std::string> {
        // The index is in range because a path that starts with old_path and differs from it is
        // longer. If the name were "Trash", "/Trash/2020" would become "/Trash (2)/2020", while
        // "/Trashy" would stay as it is.
        if (folder != old_path && !(folder.starts_with(old_path) && folder[old_path.size()] == '/')) return std::nullopt;
        return "/" + name + std::string(folder.substr(old_path.size()));
    });
    return name;
}

ImportPlan gather_import_plan(ImportFileSystem& fs, const std::vector<std::filesystem::path>& inputs,
                              const ImportOptions& options) {
    // An empty keeping has no file table, so the messages are stored whole in the plan.
    return gather_import_plan(fs, inputs, options, ImportKeeping{});
}

ImportPlan gather_import_plan(ImportFileSystem& fs, const std::vector<std::filesystem::path>& inputs,
                              const ImportOptions& options, const ImportKeeping& keeping) {
    ImportPlan plan;
    // The total is counted only for reports that reach a sink.
    std::optional<ImportReadProgress> progress;
    if (progress_is_reported()) progress.emplace(count_import_input_bytes(fs, inputs));
    ImportWalkContext context{fs, plan.details, keeping, progress ? &*progress : nullptr};
    // Set before the walk, as load puts this time on the messages that the plan does not store
    // whole.
    if (keeping.files) keeping.files->set_import_time(options.import_time);
    std::vector<PlanFolder>& top = plan.store.top_folders;
    PlanFolder imported = new_plan_folder("Imported");
    {
        // The merger ends with this block, before the renaming below changes a name that its index
        // holds.
        PlanFolderMerger merger(top);
        for (const std::filesystem::path& input : inputs) {
            // The empty parent path marks messages that were given as single files; a directory
            // makes its own path, such as "/Mail".
            if (auto folder = walk_import_input(context, input, imported, "", 0)) merger.merge(std::move(*folder));
        }
        // Just the loose messages have an empty folder path, so they can be told apart and given
        // the path of the folder they end up in.
        plan.details.imported.rename_folders([](std::string_view folder) -> std::optional<std::string> {
            if (!folder.empty()) return std::nullopt;
            return "/Imported";
        });
        // Depending on the keeping, loose messages lie in the list or behind the source, so both
        // are checked. Without any, no empty "Imported" folder is made.
        const bool has_messages =
            !imported.messages.empty() || (imported.message_source && imported.message_source->size() > 0);
        // Merged last, so it follows the folders of the inputs, or joins an input directory that
        // is itself called "Imported".
        if (has_messages) merger.merge(std::move(imported));
    }
    if (progress) progress->finish();
    (void)rename_deleted_items_folder(top, plan.details);
    stamp_import_time(top, options.import_time);
    // Counted after the merging, when folders of equal names have become one.
    plan.details.folders = count_plan_folders(top);
    plan.store.name = options.store_name;
    plan.store.record_key = options.store_identity;
    plan.store.crypt_method = options.crypt_method;
    return plan;
}

}  // namespace kelvane
