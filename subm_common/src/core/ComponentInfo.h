// ComponentInfo, the name under which a component instance writes its log lines. Handed to the
// connection, RTP and device components when they are made.
#pragma once

#include <string>

// An empty name stands for the component's own default name.
struct ComponentInfo {
    std::wstring name;

    ComponentInfo(const std::wstring& componentName = std::wstring()) : name(componentName) {}
    ComponentInfo(const wchar_t* componentName) : name(componentName != nullptr ? componentName : L"") {}
    // A copy of info that takes defaultName when the copied name is empty.
    ComponentInfo(const ComponentInfo& info, const std::wstring& defaultName)
        : name(info.name.empty() ? defaultName : info.name) {}
    ComponentInfo(const ComponentInfo& other) = default;
    ComponentInfo& operator=(const ComponentInfo& other) = default;
    ~ComponentInfo() = default;
};
