/*
 * Turns the settings into the front end's flat view and back, driven by one table made from the
 * field declarations. `view_entries` gives each view key a reader, a writer and a copier. Towards
 * the page, values are copied out of the config, their paths become text, and the writers make the
 * JSON; on saving, the readers fill a view, whose limits are checked before the copiers change the
 * config. Readers fail by throwing ReadError, which `guarded` turns into the error of a
 * ReadResult. The tables are function statics, built on first use and only read afterwards.
 */
#include "settings/user_settings.hpp"

#include "settings/internal/limits.hpp"
#include "settings/internal/readers.hpp"
#include "settings/settings.hpp"
#include "util/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <type_traits>

namespace korvalen::settings {
namespace {

using detail::fail;
using detail::Field;
using detail::invalid_type;
using detail::ReadError;
using detail::RecordDef;
using detail::Source;
using detail::Value;
using Kind = Value::Kind;

// Finds the struct a field's member pointer applies to: AppConfig itself, or its recorder part for
// any other owner. Owner cannot be deduced from the argument, so callers name it.
template <class Owner>
Owner& owner_in(AppConfig& c) {
    if constexpr (std::is_same_v<Owner, AppConfig>)
        return c;
    else
        return c.recorder;
}
template <class Owner>
const Owner& owner_in(const AppConfig& c) {
    if constexpr (std::is_same_v<Owner, AppConfig>)
        return c;
    else
        return c.recorder;
}

// Declared ahead of json_of because a template finds these names only where it is defined;
// argument-dependent lookup would not find them for a float or a standard path.
nlohmann::ordered_json f32_json(float f);
std::string lossy(const std::filesystem::path& p);

// The JSON form of a member value: records as objects in declaration order, absent optionals as
// null, paths as text, non-finite floats as null.
template <class M>
nlohmann::ordered_json json_of(const M& v) {
    if constexpr (std::is_same_v<M, std::filesystem::path>) {
        return lossy(v);
    } else if constexpr (std::is_same_v<M, float>) {
        return f32_json(v);
    } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> || std::is_integral_v<M>) {
        return v;
    } else if constexpr (detail::IsOptional<M>::value) {
        // The recursion handles nested forms such as an optional path or a list of records.
        return v ? json_of(*v) : nlohmann::ordered_json(nullptr);
    } else if constexpr (detail::IsVector<M>::value) {
        // Made an array explicitly, so that an empty list is written as [] and not as null; the
        // map below starts as an object for the same reason.
        auto a = nlohmann::ordered_json::array();
        for (const auto& e : v) a.push_back(json_of(e));
        return a;
    } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        for (const auto& [k, text] : v) j[k] = text;
        return j;
    } else if constexpr (std::is_same_v<M, RecorderMode>) {
        return std::string(recorder_mode_name(v));
    } else if constexpr (std::is_same_v<M, CoverFill>) {
        nlohmann::ordered_json j;
        // The variant of the fill's type decides which keys are written, so values left in members
        // that belong to another type do not reach the JSON.
        const FillVariant& fv = fill_variant(v.type);
        j["type"] = std::string(fv.tag);
        for (std::size_t i = 0; i < fv.key_count; ++i) {
            // A key points to either a number member or a text member; a null number pointer means
            // text.
            const FillKey& k = fv.keys[i];
            if (k.number)
                j[std::string(k.key)] = v.*k.number;
            else
                j[std::string(k.key)] = v.*k.text;
        }
        return j;
    } else {
        // A member type without a branch above stops the build here, so a new kind of setting
        // cannot be left out of the JSON unnoticed.
        static_assert(SettingsRecord<M>, "no JSON form for this member type");
        nlohmann::ordered_json j;
        for_each_setting<M>([&](const auto& fd) { j[std::string(fd.key)] = json_of(v.*fd.member); });
        return j;
    }
}

// Paths of a view as text: invalid UTF-8 replaced, as the page gets them.
template <class M>
void to_view_text(M& v) {
    if constexpr (std::is_same_v<M, std::filesystem::path>) {
        v = lossy(v);
    } else if constexpr (detail::IsOptional<M>::value) {
        if (v) to_view_text(*v);
    } else if constexpr (detail::IsVector<M>::value) {
        for (auto& e : v) to_view_text(e);
    } else if constexpr (SettingsRecord<M>) {
        for_each_setting<M>([&](const auto& fd) { to_view_text(v.*fd.member); });
    }
}

// One key of the view, made from its field of AppConfig/RecorderConfig.
struct ViewEntry {
    // Owner and member type differ from field to field, so they are hidden in the closures and the
    // entries fit in one list.
    std::string_view key;
    InView how;
    std::uint64_t bit;  // in UserSettings::sent
    std::function<void(const Value&, UserSettings&, Source)> read;
    std::function<void(const UserSettings&, nlohmann::ordered_json&)> write;
    std::function<void(const AppConfig& from, AppConfig& to)> copy;
};

const std::vector<ViewEntry>& view_entries() {
    // The closures hold the field descriptor by value, as they outlive the loop that hands it out.
    static const std::vector<ViewEntry> entries = [] {
        std::vector<ViewEntry> out;
        for_each_view_field([&](const auto& fd) {
            using F = std::remove_cvref_t<decltype(fd)>;
            using Owner = typename F::owner_type;
            using M = typename F::member_type;
            // Positions count from 1, so position 1 is bit 0 and position 55, the first after the
            // 54 positional keys, is bit 54. A position above 64 would not fit in the mask.
            const std::uint64_t bit = std::uint64_t{1} << (fd.view_pos - 1);
            out.push_back(ViewEntry{fd.shown_key(), fd.in_view, bit,
                                    [fd, bit](const Value& v, UserSettings& u, Source s) {
                                        owner_in<Owner>(u.values).*fd.member = detail::read_value<M>(v, s, fd.expected);
                                        // Marked only after the read succeeded. Without the mark,
                                        // apply_user_settings could not tell a sent value from the
                                        // default left by an absent key.
                                        if (fd.in_view == InView::KeepIfAbsent) u.sent |= bit;
                                    },
                                    [fd](const UserSettings& u, nlohmann::ordered_json& j) {
                                        j[std::string(fd.shown_key())] = json_of(owner_in<Owner>(u.values).*fd.member);
                                    },
                                    [fd](const AppConfig& from, AppConfig& to) {
                                        owner_in<Owner>(to).*fd.member = owner_in<Owner>(from).*fd.member;
                                    }});
        });
        return out;
    }();
    return entries;
}

// Reuses the readers of view_entries in the same order. The count passed here is that of the
// positional keys, while the list of fields also holds the keep-if-absent ones.
const RecordDef<UserSettings>& view_def() {
    static const RecordDef<UserSettings> def = [] {
        RecordDef<UserSettings> d{"UserSettings", {}, UserSettings::kFieldCount};
        for (const auto& e : view_entries()) {
            // Only Required keys must be present in an object; the other kinds may be missing
            // there.
            Field<UserSettings> f{e.key, e.how == InView::Required, e.read};
            // In the array form the guild ids hold their place (null for none).
            f.required_in_array = e.how == InView::HoldsPlace;
            d.fields.push_back(std::move(f));
        }
        return d;
    }();
    return def;
}

const RecordDef<RelinkPair>& relink_def() {
    static const RecordDef<RelinkPair> def{
        "RelinkPair",
        {
            Field<RelinkPair>{"local_id", true,
                              [](const Value& v, RelinkPair& r, Source) { r.local_id = detail::read_string(v); }},
            Field<RelinkPair>{"cloud_id", true,
                              [](const Value& v, RelinkPair& r, Source) { r.cloud_id = detail::read_string(v); }},
        }};
    return def;
}

// Null means no path; a value that is not null must be a string.
std::optional<std::string> read_track_path(const Value& v) {
    if (v.kind() == Kind::Null) return std::nullopt;
    return detail::read_string(v);
}

// Accepts an object with `volume` and an optional `path`, or an array of exactly path and volume.
// In an object, unknown keys are skipped.
AudioTrackInput read_track(const Value& v) {
    AudioTrackInput t;
    if (v.kind() == Kind::Table) {
        // The default volume in `t` looks like a sent one, so presence is tracked separately.
        bool has_volume = false;
        v.for_each_entry([&](const std::string& k, const Value& e) {
            if (k == "path")
                t.path = read_track_path(e);
            else if (k == "volume") {
                t.volume = detail::read_f32(e);
                has_volume = true;
            }
        });
        if (!has_volume) fail(v, "missing field `volume`");
        return t;
    }
    if (v.kind() == Kind::Array) {
        const std::size_t n = v.size();
        auto too_short = [&] {
            fail(v, "invalid length " + std::to_string(n) + ", expected struct AudioTrackInput with 2 elements");
        };
        if (n == 0) too_short();
        // Elements are read before the length is judged, so a bad path in a one-element array is
        // reported as such and not as a missing element. The same holds for both values when there
        // are more than two.
        t.path = read_track_path(v.at(0));
        if (n == 1) too_short();
        t.volume = detail::read_f32(v.at(1));
        if (n > 2) fail(v, "invalid length " + std::to_string(n) + ", expected fewer elements in array");
        return t;
    }
    fail(v, invalid_type(v, "struct AudioTrackInput"));
}

// The boundary between throwing readers and callers that expect a result: `value` stays empty on a
// ReadError, so ok() is false. Other exceptions pass through.
template <class T, class F>
ReadResult<T> guarded(F&& fn) {
    ReadResult<T> r;
    try {
        r.value = fn();
    } catch (const ReadError& e) {
        r.error = e.message;
    }
    return r;
}

// A 32-bit float as the shortest decimal that reads back to it (0.8f as 0.8, not as the widened
// 0.800000011920929), so the page shows what the user typed.
nlohmann::ordered_json f32_json(float f) {
    // JSON has no number for NaN or infinity.
    if (!std::isfinite(f)) return nullptr;
    return std::strtod(fmt::format("{}", f).c_str(), nullptr);
}

std::string lossy(const std::filesystem::path& p) { return strict_json::utf8_lossy(p.string()); }

}  // namespace

// Searches only the first 54 fields, so the keep-if-absent keys behind them give 0 like unknown
// text. The result is a position, not an index: the first field gives 1.
std::size_t UserSettings::field_of_key(std::string_view key) {
    const auto& fields = view_def().fields;
    for (std::size_t i = 0; i < kFieldCount; ++i)
        if (fields[i].name == key) return i + 1;
    return 0;
}

// Sets the bit of each keep-if-absent key, because this view does carry their values; applying it
// to a config then writes them too.
UserSettings user_settings_from_config(const AppConfig& c) {
    UserSettings v;
    for (const auto& e : view_entries()) {
        e.copy(c, v.values);
        if (e.how == InView::KeepIfAbsent) v.sent |= e.bit;
    }
    to_view_text(v.values);
    return v;
}

// Writes the keep-if-absent keys whether or not their bit in `sent` is set.
nlohmann::ordered_json user_settings_to_json(const UserSettings& v) {
    nlohmann::ordered_json j;
    for (const auto& e : view_entries()) e.write(v, j);
    return j;
}

ReadResult<UserSettings> read_user_settings(const nlohmann::json& settings) {
    return guarded<UserSettings>([&] {
        const Value v(settings);
        // Other JSON types are refused here by the view's name, before the record reader looks for
        // fields.
        if (v.kind() != Kind::Table && v.kind() != Kind::Array) fail(v, invalid_type(v, "struct UserSettings"));
        return detail::read_record(v, Source::FrontEnd, view_def(), UserSettings{});
    });
}

namespace {

// C interfaces end a text at its first NUL, so a longer text would be silently cut there.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// Counts bytes, not characters, so an umlaut in UTF-8 counts as two. A path of exactly
// kMaxPathBytes passes.
core::Result<void> check_log_dir(const std::filesystem::path& dir) {
    const std::string& text = dir.native();
    if (text.size() > kMaxPathBytes)
        return refusal(fmt::format("Der Pfad des Log-Ordners ist zu lang (höchstens {} Bytes)", kMaxPathBytes));
    if (text.find('\0') != std::string::npos) return refusal("Der Log-Ordner enthält ein Nullzeichen");
    return {};
}

// A name of 256 bytes passes and 257 is refused; an empty list or an empty name is accepted.
core::Result<void> check_audio_app_names(const std::vector<std::string>& names) {
    for (const auto& a : names)
        if (a.size() > 256 || has_nul(a)) return refusal("Ein Anwendungsname für den Ton ist ungültig");
    return {};
}

// No id is valid, and one of exactly 1024 bytes still passes.
core::Result<void> check_mic_device_id(const std::optional<std::string>& id) {
    if (id && id->size() > 1024) return refusal("Die Kennung des Mikrofons ist zu lang");
    if (id && has_nul(*id)) return refusal("Die Kennung des Mikrofons enthält ein Nullzeichen");
    return {};
}

// The first slot that breaks a limit refuses the whole list; within a slot the id is checked
// before the image path.
core::Result<void> check_cover_slots(const std::vector<CoverSlot>& slots) {
    for (const auto& slot : slots) {
        if (slot.id.size() > kMaxShortTextBytes || has_nul(slot.id))
            return refusal("Die Kennung einer Abdeckung ist ungültig");
        if (slot.fill.path.size() > kMaxPathBytes || has_nul(slot.fill.path))
            return refusal("Der Bildpfad einer Abdeckung ist ungültig");
    }
    return {};
}

core::Result<void> apply_user_settings(AppConfig& c, const UserSettings& v) {
    // The limits declared with the view's keys, in the view's order; the first one broken refuses.
    // A value kept as stored is not checked again where only a change is refused.
    std::string refused;
    // All checks run before the first copy, so a refusal leaves `c` as it was.
    for_each_view_field([&](const auto& fd) {
        using Owner = typename std::remove_cvref_t<decltype(fd)>::owner_type;
        // The visitor cannot stop the loop, so after the first refusal the remaining fields are
        // skipped here and its reason is kept.
        if (!refused.empty()) return;
        const auto& sent = owner_in<Owner>(v.values).*fd.member;
        // Compares with the config being changed, which still holds the old values at this point.
        if (fd.checked_only_when_changed && sent == owner_in<Owner>(c).*fd.member) return;
        refused = detail::field_refusal(fd, sent);
    });
    if (!refused.empty()) return refusal(refused);
    // A keep-if-absent key without its bit is passed over: if mic_volume was not sent, the stored
    // volume survives instead of being reset to the view's default. The recorder values are
    // sanitized last, so that this sees the config as it will be kept.
    for (const auto& e : view_entries())
        if (e.how != InView::KeepIfAbsent || (v.sent & e.bit)) e.copy(v.values, c);
    (void)sanitize_recorder_config(c.recorder, "settings view");
    return {};
}

std::string invalid_args_message(std::string_view arg, std::string_view command, std::string_view message) {
    return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) +
           "`: " + std::string(message);
}

// json_of is local to this file, so these overloads are how other code reaches it, one for each
// record type offered.
nlohmann::ordered_json to_json(const CoverFill& fill) { return json_of(fill); }
nlohmann::ordered_json to_json(const CoverSlot& slot) { return json_of(slot); }
nlohmann::ordered_json to_json(const RaidDiffConfig& rule) { return json_of(rule); }
nlohmann::ordered_json to_json(const RaidDiffConfigs& rules) { return json_of(rules); }
nlohmann::ordered_json to_json(const UploadQuietWindow& window) { return json_of(window); }
nlohmann::ordered_json to_json(const GameInstall& game) { return json_of(game); }
nlohmann::ordered_json to_json(const Identity& identity) { return json_of(identity); }
nlohmann::ordered_json to_json(RecorderMode mode) { return json_of(mode); }

// Shared body of the single-value readers below: the front end's rules apply, and a failure comes
// back as a message instead of an exception.
template <class T>
ReadResult<T> read_json(const nlohmann::json& v) {
    return guarded<T>([&] { return detail::read_value<T>(Value(v), Source::FrontEnd); });
}

ReadResult<CoverSlot> read_cover_slot_json(const nlohmann::json& v) { return read_json<CoverSlot>(v); }
ReadResult<std::vector<CoverSlot>> read_cover_slots_json(const nlohmann::json& v) {
    return read_json<std::vector<CoverSlot>>(v);
}
ReadResult<RecorderMode> read_recorder_mode_json(const nlohmann::json& v) { return read_json<RecorderMode>(v); }
ReadResult<RaidDiffConfigs> read_raid_diff_configs_json(const nlohmann::json& v) {
    return read_json<RaidDiffConfigs>(v);
}
ReadResult<GameInstall> read_game_install_json(const nlohmann::json& v) { return read_json<GameInstall>(v); }
ReadResult<UploadQuietWindow> read_upload_quiet_window_json(const nlohmann::json& v) {
    return read_json<UploadQuietWindow>(v);
}

// Runs the same read_track as the list reader, so a single track and a list element accept the
// same forms.
ReadResult<AudioTrackInput> read_audio_track_input(const nlohmann::json& v) {
    return guarded<AudioTrackInput>([&] { return read_track(Value(v)); });
}

ReadResult<RelinkPair> read_relink_pair(const nlohmann::json& v) {
    return guarded<RelinkPair>(
        [&] { return detail::read_record(Value(v), Source::FrontEnd, relink_def(), RelinkPair{}); });
}

ReadResult<std::vector<AudioTrackInput>> read_audio_track_inputs(const nlohmann::json& v) {
    // An exception from one element leaves read_list at once, so the caller gets no partial list.
    return guarded<std::vector<AudioTrackInput>>(
        [&] { return detail::read_list<AudioTrackInput>(Value(v), [](const Value& e) { return read_track(e); }); });
}

ReadResult<std::vector<RelinkPair>> read_relink_pairs(const nlohmann::json& v) {
    return guarded<std::vector<RelinkPair>>([&] {
        return detail::read_list<RelinkPair>(Value(v), [](const Value& e) {
            // Each element starts from a fresh pair, so nothing carries over from the one before.
            return detail::read_record(e, Source::FrontEnd, relink_def(), RelinkPair{});
        });
    });
}

}  // namespace korvalen::settings
