#pragma once
// How a function table is bound and shown, written once for every table: each table lists its members
// in declaration order (a required export, an optional export, a vendor-dependent entry or a nested
// table), and the binder and the debug renderer walk that list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vekta/tables.hpp"

namespace vekta::skf {

template <class Table, class Fn>
struct Required {
    std::string_view name;
    Fn Table::*field;
    std::string_view export_name;
};

template <class Table, class Fn>
struct Optional {
    std::string_view name;
    std::optional<Fn> Table::*field;
    std::string_view export_name;
};

// An entry whose lookup depends on the vendor; its binder never fails.
template <class Table, class Field>
struct VendorEntry {
    std::string_view name;
    Field Table::*field;
    Field (*bind)(const SymbolSource& source, std::string_view vendor_name);
};

template <class Table, class Sub>
struct Nested {
    std::string_view name;
    Sub Table::*field;
};

// What binding one member needs: the source, the vendor, and where a failure goes.
struct BindContext {
    const SymbolSource& source;
    std::string_view vendor_name;
    std::optional<UkeyError> failure;
};

template <class Table, class Fn>
bool bind_member(Table& table, const Required<Table, Fn>& member, BindContext& ctx) {
    auto address = load_symbol(ctx.source, member.export_name);
    if (!address) {
        ctx.failure = std::move(address.error());
        return false;
    }
    table.*member.field = reinterpret_cast<Fn>(*address);
    return true;
}

template <class Table, class Fn>
bool bind_member(Table& table, const Optional<Table, Fn>& member, BindContext& ctx) {
    if (auto address = load_optional_symbol(ctx.source, member.export_name)) {
        table.*member.field = reinterpret_cast<Fn>(*address);
    }
    return true;
}

template <class Table, class Field>
bool bind_member(Table& table, const VendorEntry<Table, Field>& member, BindContext& ctx) {
    table.*member.field = member.bind(ctx.source, ctx.vendor_name);
    return true;
}

template <class Table, class Sub>
bool bind_member(Table& table, const Nested<Table, Sub>& member, BindContext& ctx) {
    UkeyResult<Sub> sub = [&] {
        if constexpr (requires { Sub::load(ctx.source, ctx.vendor_name); })
            return Sub::load(ctx.source, ctx.vendor_name);
        else
            return Sub::load(ctx.source);
    }();
    if (!sub) {
        ctx.failure = std::move(sub.error());
        return false;
    }
    table.*member.field = std::move(*sub);
    return true;
}

// Builds a table member by member in list order; the first missing required export ends the build and
// nothing after it is looked up.
template <class Table, class... Members>
UkeyResult<Table> bind_table(const SymbolSource& source, std::string_view vendor_name,
                             const std::tuple<Members...>& members) {
    Table table;
    BindContext ctx{source, vendor_name, std::nullopt};
    std::apply([&](const auto&... member) { (bind_member(table, member, ctx) && ...); }, members);
    if (ctx.failure) return tl::unexpected(std::move(*ctx.failure));
    return table;
}

// Every line of `text` after the first one level (four spaces) deeper.
inline std::string deeper(std::string text) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        text.insert(at + 1, "    ");
    }
    return text;
}

inline std::string render_address(const void* address, DebugLayout layout) {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    return layout == DebugLayout::Alternate ? fmt::format("0x{:016x}", value) : fmt::format("{:#x}", value);
}

// `Name(inner)`; in the alternate layout the inner value stands on its own, deeper line.
inline std::string render_tuple(std::string_view name, const std::string& inner, DebugLayout layout) {
    if (layout == DebugLayout::Plain) return fmt::format("{}({})", name, inner);
    return fmt::format("{}(\n    {},\n)", name, deeper(inner));
}

template <class T>
std::string render_value(const T& value, DebugLayout layout) {
    if constexpr (std::is_pointer_v<T>) {
        return render_address(reinterpret_cast<const void*>(value), layout);
    } else if constexpr (std::is_same_v<T, EccDecryptEntry>) {
        const auto variant = value.vendor == EccDecryptEntry::Vendor::Longmai ? "Longmai" : "Excelsecu";
        return render_tuple(variant, render_address(reinterpret_cast<const void*>(value.function), layout), layout);
    } else if constexpr (requires { value.has_value(); }) {
        if (!value) return "None";
        return render_tuple("Some", render_value(*value, layout), layout);
    } else {
        return debug_string(value, layout);
    }
}

// `Name { a: …, b: … }` from members already rendered, or one member a line in the alternate layout.
inline std::string render_fields(std::string_view type_name,
                                 const std::vector<std::pair<std::string_view, std::string>>& fields,
                                 DebugLayout layout) {
    std::string out(type_name);
    out += layout == DebugLayout::Plain ? " { " : " {\n";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [name, value] = fields[i];
        if (layout == DebugLayout::Plain) {
            out += fmt::format("{}{}: {}", i == 0 ? "" : ", ", name, value);
        } else {
            out += fmt::format("    {}: {},\n", name, deeper(value));
        }
    }
    out += layout == DebugLayout::Plain ? " }" : "}";
    return out;
}

template <class Table, class... Members>
std::string render_table(std::string_view type_name, const Table& table, DebugLayout layout,
                         const std::tuple<Members...>& members) {
    std::vector<std::pair<std::string_view, std::string>> fields;
    std::apply(
        [&](const auto&... member) {
            (fields.emplace_back(member.name, render_value(table.*member.field, layout)), ...);
        },
        members);
    return render_fields(type_name, fields, layout);
}

}  // namespace vekta::skf

namespace vekta::skf {

template <class Table, class Fn>
constexpr Required<Table, Fn> required(std::string_view name, Fn Table::*field, std::string_view export_name) {
    return {name, field, export_name};
}

template <class Table, class Fn>
constexpr Optional<Table, Fn> optional_export(std::string_view name, std::optional<Fn> Table::*field,
                                              std::string_view export_name) {
    return {name, field, export_name};
}

template <class Table, class Sub>
constexpr Nested<Table, Sub> nested(std::string_view name, Sub Table::*field) {
    return {name, field};
}

}  // namespace vekta::skf

// One member of a table's list, its field and export named once: VEKTA_REQUIRED(SkfDevice, enum_dev, SKF_EnumDev).
#define VEKTA_REQUIRED(Table, member, export_name) ::vekta::skf::required(#member, &Table::member, #export_name)
#define VEKTA_OPTIONAL(Table, member, export_name) ::vekta::skf::optional_export(#member, &Table::member, #export_name)
#define VEKTA_NESTED(Table, member) ::vekta::skf::nested(#member, &Table::member)

// Defines Table::load and debug_string(const Table&) from the member list `kMembers` in scope; the
// vendor form's load takes the vendor name.
#define VEKTA_DEFINE_TABLE(Table)                                           \
    UkeyResult<Table> Table::load(const SymbolSource& source) {             \
        return ::vekta::skf::bind_table<Table>(source, {}, kMembers);       \
    }                                                                       \
    std::string debug_string(const Table& table, DebugLayout layout) {      \
        return ::vekta::skf::render_table(#Table, table, layout, kMembers); \
    }
#define VEKTA_DEFINE_VENDOR_TABLE(Table)                                                      \
    UkeyResult<Table> Table::load(const SymbolSource& source, std::string_view vendor_name) { \
        return ::vekta::skf::bind_table<Table>(source, vendor_name, kMembers);                \
    }                                                                                         \
    std::string debug_string(const Table& table, DebugLayout layout) {                        \
        return ::vekta::skf::render_table(#Table, table, layout, kMembers);                   \
    }
