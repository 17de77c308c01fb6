// The one declaration of every settings record: for each record a table of its fields (key,
// member, and what the settings file and the settings view need of it). Everything that reads or
// writes a record is made from these tables: the config.toml reader and writer, the JSON forms,
// the settings view (its keys, their order and which of them the page must send), the copies
// between the settings and the view, the clamping of unusable values, and the strict records the
// command registry describes to the front end (`RecordFields<T>` has the `name`/`fields` shape of
// `strict_json::Record<T>`).
//
// Table order is declaration order: the order of the keys in the file and of a record's
// positional (array) form. The settings view has an order of its own (the page's), given by
// `view(n)`: position n of the view, 1-based.
//
//   for_each_setting<RecorderConfig>([&](const auto& f) { use(f.key, cfg.*f.member); });
#pragma once

#include "settings/records.hpp"
#include "settings/settings.hpp"
#include "util/strict_json.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

namespace korvalen::settings {

// Whether and how the settings view carries a key of AppConfig/RecorderConfig.
enum class InView : std::uint8_t {
    No,            // not part of the view (secrets, installation ids, legacy keys)
    Required,      // the page must send it
    Optional,      // may be left out of the object form; takes its default
    HoldsPlace,    // may be left out of the object form, but holds its place in the array form
    KeepIfAbsent,  // object form only, after the positional keys; absent keeps the stored value
};

// A value that no user can have meant, moved into range once where it enters (with a WARN).
struct Clamp {
    enum class Kind : std::uint8_t { None, Range, FinitePct };
    Kind kind = Kind::None;
    double lo = 0, hi = 0;  // Range
    double fallback = 0;    // Range of a float: what a non-finite value becomes
};

template <class Owner, class M>
struct SettingField {
    using owner_type = Owner;
    using member_type = M;
    using codec = strict_json::Codec<M>;  // the strict-record shape; settings read through their own readers

    std::string_view key;
    M Owner::*member;
    strict_json::Need need = strict_json::Need::Default;  // Required: "missing field `key`"
    std::string_view expected;  // the reader's name of a text ("path string"); empty: "a string"
    bool legacy = false;        // a legacy text: written only while not empty
    std::uint8_t view_pos = 0;  // 1-based position in the settings view; 0: not in it
    InView in_view = InView::No;
    std::string_view view_key;  // the view's key when it differs from `key`
    Clamp clamp;
    // Limits of what the page may send (a refusal names the first one broken):
    std::string_view short_text;                      // a short text, named so in the refusal ("Die Sprache")
    std::size_t max_items = 0;                        // a list: at most this many elements ...
    std::string_view too_many;                        // ... else this refusal
    core::Result<void> (*check)(const M&) = nullptr;  // any other limit: Refused with the reason
    // The check refuses only a value the view changes: a stored value that breaks it loads and
    // saves unchanged (the start-up reports it and acts on it), so it never blocks a save.
    bool checked_only_when_changed = false;

    constexpr SettingField required() const {
        auto f = *this;
        f.need = strict_json::Need::Required;
        return f;
    }
    constexpr SettingField expects(std::string_view what) const {
        auto f = *this;
        f.expected = what;
        return f;
    }
    constexpr SettingField legacy_text() const {
        auto f = *this;
        f.legacy = true;
        return f;
    }
    constexpr SettingField view(std::uint8_t pos, InView how = InView::Required, std::string_view as = {}) const {
        auto f = *this;
        f.view_pos = pos;
        f.in_view = how;
        f.view_key = as;
        return f;
    }
    constexpr SettingField range(double lo, double hi, double fallback = 0) const {
        auto f = *this;
        f.clamp = Clamp{Clamp::Kind::Range, lo, hi, fallback};
        return f;
    }
    constexpr SettingField finite_pct() const {
        auto f = *this;
        f.clamp = Clamp{Clamp::Kind::FinitePct};
        return f;
    }
    constexpr SettingField short_text_named(std::string_view label) const {
        auto f = *this;
        f.short_text = label;
        return f;
    }
    constexpr SettingField at_most(std::size_t n, std::string_view refusal) const {
        auto f = *this;
        f.max_items = n;
        f.too_many = refusal;
        return f;
    }
    constexpr SettingField checked_by(core::Result<void> (*fn)(const M&)) const {
        auto f = *this;
        f.check = fn;
        return f;
    }
    constexpr SettingField only_when_changed() const {
        auto f = *this;
        f.checked_only_when_changed = true;
        return f;
    }
    constexpr bool is_required() const { return need == strict_json::Need::Required; }
    constexpr std::string_view shown_key() const { return view_key.empty() ? key : view_key; }
};

template <class Owner, class M>
constexpr SettingField<Owner, M> setting(std::string_view key, M Owner::*member) {
    return SettingField<Owner, M>{key, member};
}

// RecordFields<T>: `name` (as the readers' messages call the record) and `fields`.
template <class T>
struct RecordFields;

template <class T>
concept SettingsRecord = requires {
    { RecordFields<T>::name } -> std::convertible_to<std::string_view>;
    RecordFields<T>::fields;
};

template <class T, class F>
constexpr void for_each_setting(F&& f) {
    std::apply([&](const auto&... fd) { (f(fd), ...); }, RecordFields<T>::fields);
}

template <class T>
constexpr std::size_t setting_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<T>::fields)>>;
}

// Limits of single keys (Refused with the reason to show); see also check_recordings_dir. Only
// what could do harm is refused (lengths, NUL bytes); a text is otherwise kept as it is.
core::Result<void> check_log_dir(const std::filesystem::path& dir);
core::Result<void> check_audio_app_names(const std::vector<std::string>& names);
core::Result<void> check_mic_device_id(const std::optional<std::string>& id);
core::Result<void> check_cover_slots(const std::vector<CoverSlot>& slots);  // ids and image paths

template <>
struct RecordFields<CoverSlot> {
    using R = CoverSlot;
    static constexpr std::string_view name = "CoverSlot";
    static constexpr auto fields = std::make_tuple(
        setting("id", &R::id).required(), setting("enabled", &R::enabled),
        setting("x_pct", &R::x_pct).required().finite_pct(), setting("y_pct", &R::y_pct).required().finite_pct(),
        setting("w_pct", &R::w_pct).required().finite_pct(), setting("h_pct", &R::h_pct).required().finite_pct(),
        setting("fill", &R::fill), setting("keep_aspect_ratio", &R::keep_aspect_ratio));
};

// The times are kept as the user or an older version wrote them ("7:05", " 23:30 ", even
// "25:00"), and so are weekdays beyond 6: the page decides what they mean and never matches an
// invalid one.
template <>
struct RecordFields<UploadQuietWindow> {
    using R = UploadQuietWindow;
    static constexpr std::string_view name = "UploadQuietWindow";
    static constexpr auto fields =
        std::make_tuple(setting("label", &R::label).short_text_named("Die Bezeichnung einer Ruhezeit"),
                        setting("start", &R::start).required().short_text_named("Die Uhrzeit einer Ruhezeit"),
                        setting("end", &R::end).required().short_text_named("Die Uhrzeit einer Ruhezeit"),
                        setting("days", &R::days).at_most(64, "Zu viele Wochentage in einer Ruhezeit (höchstens 64)"));
};

template <>
struct RecordFields<GameInstall> {
    using R = GameInstall;
    static constexpr std::string_view name = "GameInstall";
    static constexpr auto fields =
        std::make_tuple(setting("version", &R::version).required().short_text_named("Die Spielversion"),
                        setting("log_dir", &R::log_dir).required().expects("path string").checked_by(&check_log_dir),
                        setting("enabled", &R::enabled));
};

template <>
struct RecordFields<RaidDiffConfig> {
    using R = RaidDiffConfig;
    static constexpr std::string_view name = "RaidDiffConfig";
    static constexpr auto fields = std::make_tuple(setting("enabled", &R::enabled), setting("guild_id", &R::guild_id),
                                                   setting("kills", &R::kills), setting("wipes", &R::wipes));
};

template <>
struct RecordFields<RaidDiffConfigs> {
    using R = RaidDiffConfigs;
    static constexpr std::string_view name = "RaidDiffConfigs";
    static constexpr auto fields = std::make_tuple(setting("lfr", &R::lfr), setting("normal", &R::normal),
                                                   setting("heroic", &R::heroic), setting("mythic", &R::mythic));
};

template <>
struct RecordFields<BackendConfig> {
    using R = BackendConfig;
    static constexpr std::string_view name = "BackendConfig";
    static constexpr auto fields =
        std::make_tuple(setting("kind", &R::kind).required(), setting("local_root", &R::local_root).required(),
                        setting("settings", &R::settings));
};

template <>
struct RecordFields<Identity> {
    using R = Identity;
    static constexpr std::string_view name = "Identity";
    static constexpr auto fields = std::make_tuple(setting("name", &R::name).required(), setting("realm", &R::realm),
                                                   setting("guid", &R::guid).required());
};

// [recorder]. `auth_token_unreadable` is no key: it only carries a token that could not be
// decrypted back into the file (settings.cpp).
template <>
struct RecordFields<RecorderConfig> {
    using R = RecorderConfig;
    using enum InView;
    static constexpr std::string_view name = "RecorderConfig";
    static constexpr auto fields = std::make_tuple(
        setting("backend", &R::backend).view(3, Required, "recorder_backend").short_text_named("Die Aufnahmeart"),
        setting("output_width", &R::output_width).view(9).range(16, 16384),
        setting("output_height", &R::output_height).view(10).range(16, 16384),
        setting("fps", &R::fps).view(11).range(1, 240),
        setting("quality", &R::quality).view(12).short_text_named("Die Qualität"),
        setting("region", &R::region).view(13).short_text_named("Die Region"), setting("auth_token", &R::auth_token),
        setting("auth_token_id", &R::auth_token_id), setting("client_id", &R::client_id),
        setting("auto_upload_mplus_guild_id", &R::auto_upload_mplus_guild_id).view(51, HoldsPlace),
        setting("auto_upload_pvp_guild_id", &R::auto_upload_pvp_guild_id).view(52, HoldsPlace),
        setting("lead_in_secs", &R::lead_in_secs).view(14), setting("storage_cap_gb", &R::storage_cap_gb).view(15),
        setting("record_raid", &R::record_raid).view(16), setting("raid_lfr", &R::raid_lfr).view(17),
        setting("raid_normal", &R::raid_normal).view(18), setting("raid_heroic", &R::raid_heroic).view(19),
        setting("raid_mythic", &R::raid_mythic).view(20), setting("raid_legacy", &R::raid_legacy).view(21),
        setting("raid_overrun_secs", &R::raid_overrun_secs).view(22),
        setting("record_mplus", &R::record_mplus).view(23), setting("mplus_min_level", &R::mplus_min_level).view(24),
        setting("mplus_overrun_secs", &R::mplus_overrun_secs).view(25), setting("record_pvp", &R::record_pvp).view(26),
        setting("pvp_arena", &R::pvp_arena).view(27), setting("pvp_solo_shuffle", &R::pvp_solo_shuffle).view(28),
        setting("pvp_skirmish", &R::pvp_skirmish).view(29), setting("pvp_battleground", &R::pvp_battleground).view(30),
        setting("pvp_overrun_secs", &R::pvp_overrun_secs).view(31),
        setting("auto_upload_raid", &R::auto_upload_raid).view(43),
        setting("auto_upload_raid_config", &R::auto_upload_raid_config).view(44),
        setting("auto_upload_mplus", &R::auto_upload_mplus).view(45),
        setting("auto_upload_mplus_min_level", &R::auto_upload_mplus_min_level).view(46),
        setting("auto_upload_mplus_timed_only", &R::auto_upload_mplus_timed_only).view(47),
        setting("auto_upload_pvp", &R::auto_upload_pvp).view(48),
        setting("auto_upload_min_duration_secs", &R::auto_upload_min_duration_secs).view(49),
        setting("upload_speed_limit_kbps", &R::upload_speed_limit_kbps).view(50),
        setting("upload_quiet_enabled", &R::upload_quiet_enabled).view(53, Optional),
        setting("upload_quiet_windows", &R::upload_quiet_windows)
            .view(54, Optional)
            .at_most(32, "Zu viele Ruhezeiten (höchstens 32)"),
        setting("upload_quiet_start", &R::upload_quiet_start).legacy_text(),
        setting("upload_quiet_end", &R::upload_quiet_end).legacy_text(),
        setting("record_desktop", &R::record_desktop).view(32), setting("record_mic", &R::record_mic).view(33),
        setting("audio_apps", &R::audio_apps)
            .view(34)
            .at_most(64, "Zu viele Anwendungen für den Ton (höchstens 64)")
            .checked_by(&check_audio_app_names),
        setting("mic_gate_db", &R::mic_gate_db).view(35).range(-100, 0, -40),
        setting("mic_device_id", &R::mic_device_id).view(55, KeepIfAbsent).checked_by(&check_mic_device_id),
        setting("mic_volume", &R::mic_volume).view(56, KeepIfAbsent).range(0, 4, 1),
        setting("desktop_volume", &R::desktop_volume).view(57, KeepIfAbsent).range(0, 4, 1),
        setting("overlay_enabled", &R::overlay_enabled).view(36),
        setting("overlay_show_timer", &R::overlay_show_timer).view(37),
        setting("overlay_show_boss", &R::overlay_show_boss).view(38),
        setting("cover_slots", &R::cover_slots)
            .view(39)
            .at_most(64, "Zu viele Abdeckungen (höchstens 64)")
            .checked_by(&check_cover_slots),
        setting("record_mode", &R::record_mode).view(40),
        setting("encoder", &R::encoder).view(41).short_text_named("Der Encoder"),
        setting("metrics_logging", &R::metrics_logging).view(42, Optional));
};

// The root of config.toml.
template <>
struct RecordFields<AppConfig> {
    using R = AppConfig;
    using enum InView;
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto fields = std::make_tuple(
        setting("recorder", &R::recorder), setting("backend", &R::backend),
        setting("games", &R::games).view(1).at_most(32, "Zu viele Spielinstallationen (höchstens 32)"),
        setting("wow_log_dir", &R::wow_log_dir),
        setting("recordings_dir", &R::recordings_dir).view(2).checked_by(&check_recordings_dir).only_when_changed(),
        setting("language", &R::language).view(4).short_text_named("Die Sprache"), setting("identity", &R::identity),
        setting("autostart", &R::autostart).view(5), setting("hide_to_tray", &R::hide_to_tray).view(6),
        setting("start_minimized", &R::start_minimized).view(7), setting("auto_update", &R::auto_update).view(8));
};

// ---- The settings view ------------------------------------------------------------------------

// The number of keys the view carries, and of those readable by position (the array form).
inline constexpr std::size_t kViewKeys = 57;
inline constexpr std::size_t kViewPositionalKeys = 54;

namespace fields_detail {
template <class T>
constexpr std::array<int, kViewKeys + 1> count_positions(std::array<int, kViewKeys + 1> seen) {
    for_each_setting<T>([&](const auto& f) {
        if (f.view_pos > kViewKeys)
            seen[0] = -1000;
        else if (f.view_pos != 0)
            ++seen[f.view_pos];
    });
    return seen;
}
constexpr bool view_positions_complete() {
    std::array<int, kViewKeys + 1> seen{};
    seen = count_positions<RecorderConfig>(count_positions<AppConfig>(seen));
    if (seen[0] != 0) return false;
    for (std::size_t i = 1; i <= kViewKeys; ++i)
        if (seen[i] != 1) return false;
    return true;
}
static_assert(view_positions_complete(), "every view position 1..kViewKeys is given to exactly one key");
}  // namespace fields_detail

namespace fields_detail {
// Calls f(field) for the field of T at view position `pos`; fields outside the view are not
// even instantiated with f.
template <class T, class F, std::size_t... I>
void visit_view_position(std::size_t pos, F& f, std::index_sequence<I...>) {
    auto one = [&]<std::size_t J>() {
        constexpr const auto& fd = std::get<J>(RecordFields<T>::fields);
        if constexpr (fd.view_pos != 0) {
            if (fd.view_pos == pos) f(fd);
        }
    };
    (one.template operator()<I>(), ...);
}
}  // namespace fields_detail

// Calls `f(field)` for every key of the view in the view's order. `field.owner_type` is AppConfig
// or RecorderConfig.
template <class F>
void for_each_view_field(F&& f) {
    for (std::size_t pos = 1; pos <= kViewKeys; ++pos) {
        fields_detail::visit_view_position<AppConfig>(pos, f, std::make_index_sequence<setting_count<AppConfig>()>{});
        fields_detail::visit_view_position<RecorderConfig>(pos, f,
                                                           std::make_index_sequence<setting_count<RecorderConfig>()>{});
    }
}

// ---- The cover fill ---------------------------------------------------------------------------

// One key of a fill type.
struct FillKey {
    std::string_view key;
    std::uint8_t CoverFill::*number = nullptr;  // r, g, b, radius
    std::string CoverFill::*text = nullptr;     // path
};

// The fill types: the tag written under "type" and the keys that type carries, in order.
struct FillVariant {
    CoverFill::Type type;
    std::string_view tag;
    std::array<FillKey, 3> keys;
    std::size_t key_count;
};

inline constexpr std::array<FillVariant, 4> kFillVariants{{
    {CoverFill::Type::Color, "color", {{{"r", &CoverFill::r}, {"g", &CoverFill::g}, {"b", &CoverFill::b}}}, 3},
    {CoverFill::Type::Image, "image", {{{"path", nullptr, &CoverFill::path}}}, 1},
    {CoverFill::Type::Default, "default", {}, 0},
    {CoverFill::Type::Blur, "blur", {{{"radius", &CoverFill::radius}}}, 1},
}};

const FillVariant& fill_variant(CoverFill::Type type);

}  // namespace korvalen::settings
