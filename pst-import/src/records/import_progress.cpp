#include "kelvane/pst-import/import_progress.hpp"

#include <algorithm>

#include "kelvane/pst-format/progress.hpp"

namespace kelvane {

void ImportReadProgress::advance(uint64_t bytes) {
    if (total_ == 0) return;  // nothing to count
    done_ = std::min(total_, done_ + std::min(bytes, total_));
    report_progress(kStageRead, done_, total_);
}

void ImportReadProgress::finish() {
    if (done_ == total_) return;  // reported already, or nothing to read
    done_ = total_;
    report_progress(kStageRead, done_, total_);
}

}  // namespace kelvane
