// The dynamic symbol tables of both shared libraries: every exported entry point of the public header
// is there, and nothing else is (no internal namespace or helper, no C function, no standard-library
// instantiation).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// The demangled names of the defined dynamic symbols (`nm -D --defined-only -C`), without addresses.
std::set<std::string> DefinedDynamicSymbols(const std::string& lib, std::string& error) {
    // A set, because different symbols can demangle to one name: the complete-object and
    // base-object constructors of a class both read as the same constructor, and count once here.
    std::set<std::string> names;
    // The quotes let the path hold blanks. Stderr joins the pipe so that nm's own message ends up
    // in the error text when it fails.
    const std::string cmd = "nm -D --defined-only -C '" + lib + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        error = "cannot run nm";
        return names;
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Closed only after the loop above has read to the end of the output: closing earlier could
    // end nm with a broken pipe and a nonzero status.
    const int rc = pclose(p);
    if (rc != 0) {
        error = "nm failed: " + out;
        return names;
    }
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        // A last line without a newline runs to the end of the output; pos then passes the size
        // and the loop ends.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        // "<address> <type> <name>"; the name may contain blanks.
        const size_t a = line.find(' ');
        // Keeps substr below within the line, since it throws when its start lies past the end.
        if (a == std::string::npos || a + 3 > line.size()) continue;
        // Skips the blank, the type letter and the next blank: in "00001a40 T Foo::Bar(int)" the
        // first blank is at 8, so the name starts at 11.
        names.insert(line.substr(a + 3));
    }
    return names;
}

// The exported members of the header's types, by demangled name; a trailing "(" matches any overload.
std::vector<std::string> ExpectedEntryPoints() {
    std::vector<std::string> out;
    const std::string ns = "Kestrune::SDK::";
    // Six members for each of five types, 30 entries in all; a type added here also raises the
    // total that CheckLibrary expects.
    for (const std::string t :
         {"DeviceInfo", "DeviceInfoEx", "DeviceInitSettings", "DeviceStartSettings", "Ql468TunerRdsDataValues"}) {
        const std::string q = ns + t;
        out.push_back(q + "::" + t + "()");
        out.push_back(q + "::" + t + "(" + q + " const&)");
        out.push_back(q + "::" + t + "(" + q + "&&)");
        out.push_back(q + "::~" + t + "()");
        out.push_back(q + "::operator=(" + q + " const&)");
        out.push_back(q + "::operator=(" + q + "&&)");
    }
    const std::string qv = ns + "Ql468TunerQualityValues";
    out.push_back(qv + "::Ql468TunerQualityValues()");
    out.push_back(qv + "::operator=(" + qv + " const&)");
    out.push_back(qv + "::operator=(" + qv + "&&)");
    out.push_back(qv + "::Clear()");
    out.push_back(ns + "Ql468TunerRdsDataValues::Clear()");
    const std::string qi = ns + "IQl468";
    out.push_back(qi + "::IQl468()");
    out.push_back(qi + "::IQl468(" + qi + " const&)");
    out.push_back(qi + "::~IQl468()");
    out.push_back(qi + "::operator=(" + qi + " const&)");
    out.push_back("vtable for " + qi);
    out.push_back(ns + "CreateQl468()");
    out.push_back(ns + "FindActiveDevices(");
    return out;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
    // compare cuts the range to the length of s, so an s shorter than the prefix is simply
    // unequal.
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Why a symbol must not be exported, or empty when it may be.
std::string Forbidden(const std::string& sym) {
    // Searched anywhere in the name, so an internal type among the parameters or template
    // arguments counts too. It has to come before the allowed prefixes, which would let names such
    // as "Kestrune::SDK::To..." through.
    for (const char* internal : {"Network::",
                                 "JSON::",
                                 "fs::",
                                 "os::",
                                 "plat::",
                                 "cmn::",
                                 "sim::",
                                 "ErrInfo",
                                 "ErrData",
                                 "ErrException",
                                 "IDebugLog",
                                 "Environment",
                                 "TwoWayMap",
                                 "UsageCounter",
                                 "StaticMutexHolder",
                                 "TracedLock",
                                 "JsonMsg",
                                 "DeviceStateMap",
                                 "Kestrune::SDK::Ql468::",
                                 "Kestrune::SDK::To"})
        if (sym.find(internal) != std::string::npos) return std::string("internal name ") + internal;
    // Looks at each occurrence, not just the first; 15 is the length of "Kestrune::SDK::".
    for (size_t at = sym.find("Kestrune::"); at != std::string::npos; at = sym.find("Kestrune::", at + 1))
        if (sym.compare(at, 15, "Kestrune::SDK::") != 0) return "Kestrune:: outside Kestrune::SDK::";
    // What may be exported at all: the API with its interface's table and type information.
    for (const char* allowed : {"Kestrune::SDK::", "vtable for Kestrune::SDK::", "typeinfo for Kestrune::SDK::",
                                "typeinfo name for Kestrune::SDK::"})
        if (StartsWith(sym, allowed)) return {};
    // A template instantiation such as "std::vector<Kestrune::SDK::DeviceInfo>::~vector()" ends up
    // here: it mentions the API but does not start with it.
    return "not part of the API";
}

// Returns void because the ASSERT macros leave the function with a plain return.
void CheckLibrary(const char* path) {
    SCOPED_TRACE(path);
    std::string error;
    const std::set<std::string> syms = DefinedDynamicSymbols(path, error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(syms.empty());

    size_t found = 0;
    for (const std::string& want : ExpectedEntryPoints()) {
        bool present = false;
        for (const std::string& s : syms)
            if (want.back() == '(' ? StartsWith(s, want) : s == want) present = true;
        EXPECT_TRUE(present) << "missing export: " << want;
        found += present ? 1 : 0;
    }
    // 30 for the five types, 4 for the quality values, 1 for the other Clear, 5 for the interface
    // and 2 free functions. This also catches an entry lost from the list itself.
    EXPECT_EQ(found, 42u);

    for (const std::string& s : syms) {
        const std::string why = Forbidden(s);
        EXPECT_TRUE(why.empty()) << "exported: " << s << " (" << why << ")";
    }
}

TEST(SdkExports, ReleaseLibraryExportsTheApiOnly) {
    CheckLibrary(SUBM_LIB_RELEASE);
}

// A test of its own, so that a fatal failure on one library does not keep the other from being
// checked.
TEST(SdkExports, DebugLibraryExportsTheApiOnly) {
    CheckLibrary(SUBM_LIB_DEBUG);
}

}  // namespace
