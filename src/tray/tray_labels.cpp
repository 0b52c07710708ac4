/*
 * Maps each tray text to its English, Chinese or Russian form and composes the derived strings
 * from those texts. Node labels get a flag made of two regional indicator symbols, and the tooltip
 * joins the application name, the mode label and the VPN status.
 */
#include "tray/tray_labels.h"

#include "common/text.h"
#include "tray/tray_snapshot.h"

namespace tamri {

namespace {

// One text in three languages. The views refer to string literals, so the views the functions
// return stay valid for the whole run.
struct Texts {
    std::string_view en;
    std::string_view zh;
    std::string_view ru;
};

// Only the exact texts "zh-CN" and "ru-RU" select a translation. "zh", "ru", an empty text or any
// other text falls through to English.
std::string_view in_language(const Texts& texts, std::string_view language) {
    if (language == "zh-CN") {
        return texts.zh;
    }
    if (language == "ru-RU") {
        return texts.ru;
    }
    return texts.en;
}

constexpr Texts k_disable_vpn{"Disable VPN", "关闭VPN", "Выключить VPN"};
constexpr Texts k_enable_vpn{"Enable VPN", "开启VPN", "Включить VPN"};
constexpr Texts k_vpn_on{"VPN On", "VPN 已开启", "VPN включен"};
constexpr Texts k_vpn_off{"VPN Off", "VPN 已关闭", "VPN выключен"};
constexpr Texts k_no_selected_node{"No selected node", "暂无节点", "Нет узлов"};
constexpr Texts k_no_available_nodes{"No available nodes", "暂无可用节点", "Нет доступных узлов"};
constexpr Texts k_unnamed_node{"Unnamed node", "未命名节点", "Узел без имени"};
constexpr Texts k_open_window{"Open window", "打开窗口", "Открыть окно"};
constexpr Texts k_quit{"Quit App", "完全退出", "Выход"};

constexpr Texts k_mode_smart{"Smart", "智能", "Умный"};
constexpr Texts k_mode_global{"Global", "全局", "Глобальный"};
constexpr Texts k_mode_split{"Split", "分流", "Раздельный"};
constexpr Texts k_mode_direct{"Direct", "直连", "Прямой"};

constexpr const char* k_application_name = "Tamri";
constexpr const char* k_tooltip_separator = " \u00b7 ";

// The regional indicator symbol of an ASCII capital letter, in UTF-8 (U+1F1E6 to U+1F1FF).
void append_regional_indicator(std::string& out, char letter) {
    // The caller must pass 'A' to 'Z'. For example, 'U' gives U+1F1E6 + 20 = U+1F1FA, which
    // encodes as the four bytes F0 9F 87 BA. Every code point in this range needs four UTF-8
    // bytes, so no shorter form is needed.
    const char32_t code_point = U'\U0001F1E6' + static_cast<char32_t>(letter - 'A');
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
}

// This guards append_regional_indicator, whose arithmetic is only meaningful for capitals. A
// lowercase "de" or a three-letter code gets no flag instead of a wrong character.
bool is_flag_country(const std::string& country) {
    return country.size() == 2 && country[0] >= 'A' && country[0] <= 'Z' && country[1] >= 'A' &&
           country[1] <= 'Z';
}

} // namespace

std::string_view connection_mode_label(ConnectionMode mode, std::string_view language) {
    switch (mode) {
    case ConnectionMode::global:
        return in_language(k_mode_global, language);
    case ConnectionMode::split:
        return in_language(k_mode_split, language);
    case ConnectionMode::direct:
        return in_language(k_mode_direct, language);
    // Smart, and any value outside the listed cases, reaches the Smart label after the switch.
    case ConnectionMode::smart:
        break;
    }
    return in_language(k_mode_smart, language);
}

std::string node_menu_label(const TrayNodeOption& node, std::string_view language) {
    // A name made only of whitespace trims to empty and is shown as the unnamed-node text.
    std::string base = trim_ws(node.name);
    if (base.empty()) {
        base = in_language(k_unnamed_node, language);
    }
    if (!node.country || !is_flag_country(*node.country)) {
        return base;
    }
    // With country "DE" and name " Berlin ", the label is the two flag symbols, a space, then
    // "Berlin".
    std::string label;
    append_regional_indicator(label, (*node.country)[0]);
    append_regional_indicator(label, (*node.country)[1]);
    label += ' ';
    label += base;
    return label;
}

std::string_view tray_open_window_label(std::string_view language) {
    return in_language(k_open_window, language);
}

std::string_view tray_quit_label(std::string_view language) {
    return in_language(k_quit, language);
}

std::string_view tray_node_empty_label(std::string_view language) {
    return in_language(k_no_available_nodes, language);
}

std::string_view tray_no_selected_node_label(std::string_view language) {
    return in_language(k_no_selected_node, language);
}

std::string_view tray_toggle_label(bool vpn_on, std::string_view language) {
    return in_language(vpn_on ? k_disable_vpn : k_enable_vpn, language);
}

std::string_view tray_status_label(bool vpn_on, std::string_view language) {
    return in_language(vpn_on ? k_vpn_on : k_vpn_off, language);
}

// For example, global mode, VPN on and "ru-RU" give "Tamri · Глобальный · VPN включен".
std::string tray_tooltip(ConnectionMode mode, bool vpn_on, std::string_view language) {
    std::string tooltip = k_application_name;
    tooltip += k_tooltip_separator;
    tooltip += connection_mode_label(mode, language);
    tooltip += k_tooltip_separator;
    tooltip += tray_status_label(vpn_on, language);
    return tooltip;
}

} // namespace tamri
