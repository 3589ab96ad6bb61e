/*
 * Cleans paths by their text alone and never asks the host, so links are not followed and the
 * named entry need not exist. Both cleaners split a path into views of the caller's text and keep
 * them on a stack that ".." pops. joinElements then copies what is left into a new string.
 */
#include "fs/virtual_path.h"

#include <vector>

namespace tolvane::fs {
namespace {

template <class F>
void forEachElement(std::string_view path, F&& f) {
    size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        f(path.substr(start, end - start));
        // Steps past the separator. After the last element this is size + 1, which ends the loop;
        // a trailing separator still yields one empty element.
        start = end + 1;
    }
}

std::string joinElements(const std::vector<std::string_view>& elements, bool rooted) {
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += '/';
        out += elements[i];
    }
    return out;
}

}  // namespace

std::string CleanVirtualPath(std::string_view path) {
    std::vector<std::string_view> elements;
    forEachElement(path, [&](std::string_view e) {
        if (e.empty() || e == ".") return;
        if (e == "..") {
            if (!elements.empty()) elements.pop_back();
            return;
        }
        elements.push_back(e);
    });
    return joinElements(elements, true);
}

std::string CleanHostPath(std::string_view path) {
    bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> elements;
    size_t leadingDotDots = 0;  // ".." elements kept at the front of an unrooted path
    size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto e = path.substr(start, end - start);
        start = end + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // Kept ".." elements are never popped: in "../a/../.." the second ".." removes "a",
            // the third is kept as well, giving "../..".
            if (elements.size() > leadingDotDots) elements.pop_back();
            else if (!rooted) {
                elements.push_back(e);
                ++leadingDotDots;
            }
            continue;
        }
        elements.push_back(e);
    }
    std::string out = joinElements(elements, rooted);
    return out.empty() ? "." : out;
}

}  // namespace tolvane::fs
