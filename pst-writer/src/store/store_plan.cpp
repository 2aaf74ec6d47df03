#include "kelvane/pst-writer/store/store_plan.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace kelvane {
namespace {

bool has_children(const PlanFolder& folder) { return !folder.children.empty(); }

}  // namespace

// Folders travel by move through every list of a plan; a copy there would
// copy every message and attachment of the subtree.
static_assert(std::is_nothrow_move_constructible_v<PlanFolder>);
static_assert(std::is_nothrow_move_assignable_v<PlanFolder>);

PlanFolderList::PlanFolderList(std::vector<PlanFolder>&& folders) noexcept
    : std::vector<PlanFolder>(std::move(folders)) {}

PlanFolderList::PlanFolderList(const PlanFolderList& other) : std::vector<PlanFolder>() {
    // Level by level: each pending pair is a list still to copy and the list
    // that receives the copy, whose folders already exist without children.
    std::vector<std::pair<const PlanFolderList*, PlanFolderList*>> pending{{&other, this}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        to->reserve(from->size());
        for (const PlanFolder& folder : *from) {
            // Naming every member here makes a new member of PlanFolder fail
            // to compile until it is copied too.
            const auto& [name, container_class, messages, children, message_source] = folder;
            to->push_back(PlanFolder{name, container_class, messages, {}, message_source});
        }
        // `to` is complete: pointers into it stay valid.
        for (size_t i = 0; i < from->size(); ++i) {
            if (has_children((*from)[i])) pending.emplace_back(&(*from)[i].children, &(*to)[i].children);
        }
    }
}

PlanFolderList::PlanFolderList(PlanFolderList&& other) noexcept : std::vector<PlanFolder>(std::move(other)) {}

PlanFolderList& PlanFolderList::operator=(const PlanFolderList& other) {
    if (this != &other) {
        PlanFolderList copy(other);
        swap(copy);
    }
    return *this;
}

PlanFolderList& PlanFolderList::operator=(PlanFolderList&& other) noexcept {
    if (this != &other) {
        PlanFolderList taken(std::move(other));
        swap(taken);
    }
    return *this;
}

PlanFolderList::~PlanFolderList() {
    // A list whose folders have no subfolders is released as it is; any other
    // is taken apart list by list, each folder losing its subfolders before
    // it is released, so no release goes more than one level deep.
    if (std::none_of(begin(), end(), has_children)) return;
    std::vector<PlanFolderList> pending;
    pending.push_back(std::move(*this));
    while (!pending.empty()) {
        PlanFolderList list = std::move(pending.back());
        pending.pop_back();
        for (PlanFolder& folder : list) {
            if (has_children(folder)) pending.push_back(std::move(folder.children));
        }
    }
}

}  // namespace kelvane
