// Rows of a case table print as their name, so that gtest's output ("GetParam() = ...") and
// its list of tests show the row rather than its bytes. A file brings this in with
// `using case_names::operator<<;` inside its own namespace, where lookup finds it for the
// rows defined there.
#pragma once

#include <ostream>
#include <utility>

namespace case_names {

template <typename Row, typename = decltype(std::declval<std::ostream&>() << std::declval<const Row&>().name)>
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.name;
}

}  // namespace case_names
