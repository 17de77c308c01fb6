// The tray icon as a tray host sees it, on the session bus of the test environment: its
// properties, Activate (a left click) calling the show handler, the dbusmenu menu, and the
// registration with a StatusNotifierWatcher that appears later and leaves again.
#include "platform/gtk/tray.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace korvalen::platform {
namespace {

using namespace std::chrono_literals;

// Runs the main context (where the tray's D-Bus handlers run) until `done` or 10 s.
bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The iteration below blocks until some source is ready, so on an idle context neither `done`
    // nor the deadline would be looked at again. This empty timer wakes it every 20 ms.
    guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    // Asked once more after the loop, so a condition met by the very last iteration still counts.
    // A successful wait therefore calls `done` at least twice.
    return done();
}

// A blocking D-Bus call made from another thread while this one runs the main context: the
// tray answers from the main context, so a call from this thread would wait on itself.
GVariant* call(GDBusConnection* bus, const std::string& dest, const char* path, const char* iface, const char* method,
               GVariant* args, std::string* error = nullptr) {
    // A fresh GVariant is floating and the D-Bus call would consume it. Sinking it makes this
    // function the owner until the unref after the reply, so callers can pass g_variant_new()
    // directly and must not free it.
    g_variant_ref_sink(args);
    // The lambda borrows everything by reference, which holds because fut.get() below waits for it
    // before this frame ends. The call gives up after 5 s, inside the 10 s that pump_until allows.
    auto fut = std::async(std::launch::async, [&]() -> GVariant* {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        // Written on the worker thread; callers read it only after fut.get() has joined the
        // result. A successful call leaves the string as it was.
        if (!r && error) *error = err ? err->message : "unknown";
        g_clear_error(&err);
        // This runs just before the lambda returns, so the loop may wake and find the future not
        // ready yet; the next 20 ms tick then picks it up.
        g_main_context_wakeup(nullptr);
        return r;
    });
    pump_until([&] { return fut.wait_for(0s) == std::future_status::ready; });
    GVariant* r = fut.get();
    g_variant_unref(args);
    return r;
}

// Can block on this thread, unlike call(): the bus daemon answers it, not the tray. A failed call
// reads as "no owner".
bool name_has_owner(GDBusConnection* bus, const std::string& name) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    // The "b" format writes a gboolean, which is as wide as an int, so a C++ bool would be too
    // small here.
    gboolean has = FALSE;
    if (r) {
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
    }
    return has;
}

// A second connection to the session bus: the tray host's side.
GDBusConnection* peer_connection() {
    // g_bus_get_sync() would hand back the connection shared by the whole process. Opening the
    // address anew gives the host side its own unique name, and the message bus flag makes GDBus
    // say Hello to get it. The caller owns the result, null on failure.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return c;
}

// A 2 x 1 PNG: one opaque red pixel, one half-transparent blue one.
std::vector<unsigned char> tiny_png() {
    GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1);
    guchar* px = gdk_pixbuf_get_pixels(pix);
    // GdkPixbuf keeps RGBA, 4 bytes a pixel: FF 00 00 FF is red, 00 00 FF 80 is blue at about half
    // alpha. With a single row, padding between rows does not matter.
    const guchar bytes[8] = {0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0x80};
    std::copy(bytes, bytes + 8, px);
    gchar* buf = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pix, &buf, &size, "png", nullptr, nullptr);
    std::vector<unsigned char> out(buf, buf + size);
    g_free(buf);
    g_object_unref(pix);
    return out;
}

// Gives each test a host-side connection and ready options, but no tray: the tests create it
// themselves, so that they can start a log capture first.
class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves SetUp at once and the test body does not run, but TearDown still
        // does, which is why it checks `peer` for null.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (scripts/test runs one)";
        peer = peer_connection();
        ASSERT_NE(peer, nullptr);
        // A watcher name of this test's own: other tests on the same bus (the program under
        // Xvfb) must keep seeing no tray host.
        options.id = "korvalen-test";
        options.tooltip = "Korvalen";
        options.icon_png = tiny_png();
        options.items = {{"show", "Korvalen anzeigen"}, {"quit", "Beenden"}};
        // The process id keeps parallel runs apart. The "p" is needed because an element of a
        // well-known bus name may not begin with a digit.
        options.watcher = "org.korvalen.TestWatcher.p" + std::to_string(::getpid());
    }
    void TearDown() override {
        if (peer) g_object_unref(peer);
    }

    GDBusConnection* peer = nullptr;
    TrayOptions options;
    // Counts calls of the show handler, while `chosen` collects menu ids in the order they arrive;
    // keeping them apart shows which route a click took.
    int activations = 0;
    std::vector<std::string> chosen;
};

// Follows one tray icon through its whole life, and the steps build on each other: the counts and
// the `chosen` list checked late include what the earlier clicks left there.
TEST_F(TrayTest, ActivateShowsAndTheMenuChoosesOverTheSessionBus) {
    // Must exist before the tray, since the "no tray host" message is expected from its creation.
    korvalen::log::Capture cap;
    auto r = create_tray_icon(
        options, [&](const std::string& id) { chosen.push_back(id); }, [&] { ++activations; });
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r.ok() && r.value());
    const std::string item = r.value()->bus_name();
    // rfind(prefix, 0) can match only at position 0, so the result 0 means "starts with". For
    // process 4321 the name has to begin with "org.kde.StatusNotifierItem-4321-".
    EXPECT_EQ(item.rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0), 0u) << item;
    EXPECT_TRUE(cap.contains("no tray host on the session bus: the tray icon is not shown"));
    ASSERT_TRUE(pump_until([&] { return name_has_owner(peer, item); })) << "the item owns its bus name";

    // What a tray host reads: not a menu (so a left click calls Activate), the menu's path, the icon.
    std::string error;
    GVariant* all = call(peer, item, kTrayItemPath, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierItem"), &error);
    ASSERT_NE(all, nullptr) << error;
    // GetAll answers with a tuple holding one a{sv} dictionary, so child 0 is the property map
    // itself.
    GVariant* props = g_variant_get_child_value(all, 0);
    GVariantDict d;
    g_variant_dict_init(&d, props);
    // Starts as TRUE so that the expectation below passes only if the lookup really stored FALSE.
    gboolean is_menu = TRUE;
    // The "&o" and "&s" formats lend a pointer into the dictionary's data: nothing to free, but it
    // is valid only while `props` is held.
    const gchar* text = nullptr;
    ASSERT_TRUE(g_variant_dict_lookup(&d, "ItemIsMenu", "b", &is_menu));
    EXPECT_FALSE(is_menu);
    ASSERT_TRUE(g_variant_dict_lookup(&d, "Menu", "&o", &text));
    EXPECT_STREQ(text, kTrayMenuPath);
    ASSERT_TRUE(g_variant_dict_lookup(&d, "Status", "&s", &text));
    EXPECT_STREQ(text, "Active");
    ASSERT_TRUE(g_variant_dict_lookup(&d, "Id", "&s", &text));
    EXPECT_STREQ(text, "korvalen-test");
    ASSERT_TRUE(g_variant_dict_lookup(&d, "Category", "&s", &text));
    EXPECT_STREQ(text, "ApplicationStatus");
    // Gives a new reference, or null when the property is missing or has another type.
    GVariant* pixmaps = g_variant_dict_lookup_value(&d, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint32 w = 0, h = 0;
    GVariant* data = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &data);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 1);
    gsize n = 0;
    // Points into `data`, so the comparison has to come before `data` is released.
    const auto* argb = static_cast<const guchar*>(g_variant_get_fixed_array(data, &n, 1));
    ASSERT_EQ(n, 8u);
    // The same two pixels as in tiny_png() with alpha moved to the front: FF 00 00 FF becomes FF
    // FF 00 00, and 00 00 FF 80 becomes 80 00 00 FF.
    EXPECT_EQ(std::vector<guchar>(argb, argb + 8), (std::vector<guchar>{0xFF, 0xFF, 0, 0, 0x80, 0, 0, 0xFF}))
        << "ARGB32 in network byte order";
    g_variant_unref(data);
    g_variant_unref(pixmaps);
    g_variant_dict_clear(&d);
    g_variant_unref(props);
    g_variant_unref(all);

    // A left click: the host calls Activate; the other calls do not show the window.
    for (const char* m : {"SecondaryActivate", "ContextMenu"}) {
        GVariant* v =
            call(peer, item, kTrayItemPath, "org.kde.StatusNotifierItem", m, g_variant_new("(ii)", 10, 10), &error);
        ASSERT_NE(v, nullptr) << m << ": " << error;
        g_variant_unref(v);
    }
    GVariant* v =
        call(peer, item, kTrayItemPath, "org.kde.StatusNotifierItem", "Scroll", g_variant_new("(is)", 1, "vertical"));
    ASSERT_NE(v, nullptr);
    g_variant_unref(v);
    v = call(peer, item, kTrayItemPath, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 100, 5),
             &error);
    ASSERT_NE(v, nullptr) << error;
    g_variant_unref(v);
    // Exactly 1 also covers the calls before it: had SecondaryActivate, ContextMenu or Scroll
    // shown the window, Activate would have taken the count past 1.
    EXPECT_TRUE(pump_until([&] { return activations == 1; }));
    EXPECT_TRUE(chosen.empty());

    // The menu over dbusmenu: its labels, and a click on "Beenden" chooses "quit".
    GVariant* layout = nullptr;
    pump_until([&] {
        // Parent 0 is the menu's root, depth -1 asks for the whole tree, and the empty name list
        // for all properties.
        layout = call(peer, item, kTrayMenuPath, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
        return layout != nullptr;
    });
    ASSERT_NE(layout, nullptr) << error;
    // The reply is (u(ia{sv}av)): child 0 is the revision, child 1 the root item, whose child 2 is
    // the array of its entries.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<std::pair<int, std::string>> entries;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Array elements are variants, each wrapping an (ia{sv}av) item, so the wrapper is opened
        // before the id and properties can be read.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* cprops = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        cprops = g_variant_get_child_value(child, 1);
        GVariantDict cd;
        g_variant_dict_init(&cd, cprops);
        const gchar* label = nullptr;
        g_variant_dict_lookup(&cd, "label", "&s", &label);
        // Copies the borrowed label before its dictionary goes. An entry without a label becomes
        // "", which fails the comparison below instead of crashing on null.
        entries.emplace_back(id, label ? label : "");
        g_variant_dict_clear(&cd);
        g_variant_unref(cprops);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].second, "Korvalen anzeigen");
    EXPECT_EQ(entries[1].second, "Beenden");
    // Uses the id that the layout reported for "Beenden" rather than a fixed number, as a real
    // host would.
    v = call(peer, item, kTrayMenuPath, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", entries[1].first, "clicked", g_variant_new_int32(0), 0u), &error);
    ASSERT_NE(v, nullptr) << error;
    g_variant_unref(v);
    EXPECT_TRUE(pump_until([&] { return chosen.size() == 1; }));
    EXPECT_EQ(chosen, (std::vector<std::string>{"quit"}));
    EXPECT_EQ(activations, 1);

    // Choosing in-process goes the same way.
    EXPECT_EQ(r.value()->item_texts(), (std::vector<std::string>{"Korvalen anzeigen", "Beenden"}));
    // No pumping here: the list is checked on the next line, so activate() has to run the choose
    // handler before it returns.
    r.value()->activate("show");
    EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "show"}));

    // Gone with the object: the name is released.
    r.value().reset();
    // `peer` is a connection of its own, so it can still ask the bus after the tray has gone.
    EXPECT_TRUE(pump_until([&] { return !name_has_owner(peer, item); }));
}

// The watcher: the item registers when one appears (a panel started after the program), and the
// departure is logged, not fatal.
struct FakeWatcher {
    std::vector<std::string> registered;
    guint object = 0;
};

// The test plays the watcher on `peer`. The tray comes first, then the watcher's object, then its
// name, and at the end only the name is withdrawn.
TEST_F(TrayTest, RegistersWithAWatcherThatAppearsLater) {
    korvalen::log::Capture cap;
    auto r = create_tray_icon(
        options, [](const std::string&) {}, [] {});
    ASSERT_TRUE(r.ok() && r.value());
    const std::string item = r.value()->bus_name();

    // GDBus checks incoming calls against this description, so the handler below sees just this
    // one method with a single string argument.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      </interface></node>)",
                                                              nullptr);
    // C callbacks cannot capture, so the FakeWatcher travels as the user data `self`. The property
    // getter and setter stay null because the interface declares no properties.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            static_cast<FakeWatcher*>(self)->registered.emplace_back(service);
            // A null value sends an empty reply, which completes the tray's call.
            g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    FakeWatcher watcher;
    // Exported before the name is requested: the tray may call as soon as the name appears, and
    // the object has to be there by then. The handler runs in this thread's main context, so it
    // fires only while pump_until runs.
    watcher.object = g_dbus_connection_register_object(peer, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                       &watcher, nullptr, nullptr);
    ASSERT_NE(watcher.object, 0u);
    GVariant* got = g_dbus_connection_call_sync(
        peer, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", options.watcher.c_str(), 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    ASSERT_NE(got, nullptr);
    g_variant_unref(got);

    EXPECT_TRUE(pump_until([&] { return !watcher.registered.empty(); }));
    // Exactly one registration, and the service it passes is the tray's bus name.
    EXPECT_EQ(watcher.registered, (std::vector<std::string>{item}));
    EXPECT_TRUE(pump_until([&] { return cap.contains("tray: the icon is registered with the tray host"); }));

    // Only the name goes; `peer` stays connected and the object stays exported, so the tray has to
    // notice the loss of the name itself.
    GVariant* released = g_dbus_connection_call_sync(
        peer, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", options.watcher.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    ASSERT_NE(released, nullptr);
    g_variant_unref(released);
    EXPECT_TRUE(pump_until([&] { return cap.contains("tray: the tray host left the session bus"); }));
    // GDBus holds a plain pointer to the local `watcher`, so the object is withdrawn before that
    // variable goes out of scope.
    g_dbus_connection_unregister_object(peer, watcher.object);
}

}  // namespace
}  // namespace korvalen::platform
