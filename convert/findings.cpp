// The record of what the NTK song does not hold, as the stages report it.
#include <algorithm>

#include "report.hpp"

namespace velmar {

void Findings::module_header(const xm_module_header& header) {
    instrument_count_ = header.instrument_count;
}

void Findings::finding(const velmar::finding& f, const instrument_name_bytes& name) {
    if (f.instrument == 0) {
        module_.push_back(f);
        return;
    }
    // An instrument's findings come together, while the stage converts it.
    if (names_.empty() || names_.back().number != f.instrument) names_.push_back({f.instrument, name});
    instruments_.push_back(f);
}

instrument_name_bytes Findings::name_of(unsigned number) const {
    const auto it = std::find_if(names_.begin(), names_.end(),
                                 [&](const named& n) { return n.number == number; });
    return it != names_.end() ? it->name : instrument_name_bytes{};
}

}  // namespace velmar
