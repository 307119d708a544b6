// JSON::ParseFile: reads a UTF-8 file through the file-system layer and parses it. The log settings
// file is read this way.
#include <string>

#include "core/textfiles.h"
#include "json/JsonParser.h"

namespace JSON {

bool ParseFile(const std::wstring& path, Value& out) {
    try {
        std::string bytes;
        {
            // A failed read is dropped unchecked: the record writes itself to the debug log.
            ErrInfo err = fs::ReadWholeFile(path.c_str(), bytes);
            if (!err.IsOk()) return false;
        }
        if (bytes.empty()) return false;
        // One byte-order mark is removed here; the parser skips one more at the start of the text.
        size_t start = 0;
        if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
        if (start == bytes.size()) return false;
        return Parse(bytes.data() + start, bytes.size() - start, out);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace JSON
