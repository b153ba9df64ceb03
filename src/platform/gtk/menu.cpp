// The menu bar: a GMenu model on the application, shown in every application window.
// Custom items go to the program's menu handler through the action "app.menu" with the
// item's id; predefined items run the standard actions here.
#include <array>

#include "platform/gtk/shell_impl.hpp"

namespace mirvale::shell::gtk {

namespace {

struct PredefinedAction {
  Predefined kind;
  const char* action;  // without the "app." prefix
  const char* accel;   // shown in the menu; nullptr: none
  bool bound;          // also a real shortcut of the application
};

// The editing shortcuts are only shown: an application shortcut would take the key before
// the web view sees it, and the page's own text fields need those keys (WebKit already
// answers them there). Quit, Close window and Full screen are real shortcuts.
constexpr std::array<PredefinedAction, 14> predefined_actions{{
    {Predefined::About, "about", nullptr, false},
    {Predefined::Hide, "hide", nullptr, false},
    {Predefined::ShowAll, "show-all", nullptr, false},
    {Predefined::Quit, "quit", "<Primary>q", true},
    {Predefined::Undo, "undo", "<Primary>z", false},
    {Predefined::Redo, "redo", "<Primary><Shift>z", false},
    {Predefined::Cut, "cut", "<Primary>x", false},
    {Predefined::Copy, "copy", "<Primary>c", false},
    {Predefined::Paste, "paste", "<Primary>v", false},
    {Predefined::SelectAll, "select-all", "<Primary>a", false},
    {Predefined::Fullscreen, "fullscreen", "F11", true},
    {Predefined::CloseWindow, "close-window", "<Primary>w", true},
    {Predefined::Minimize, "minimize", nullptr, false},
    {Predefined::Maximize, "maximize", nullptr, false},
}};

const PredefinedAction& action_for(Predefined kind) {
  for (const auto& action : predefined_actions)
    if (action.kind == kind) return action;
  return predefined_actions[0];
}

// The label as GTK shows it: the access key's first occurrence underlined, and any
// underscore of the text itself doubled so that it shows as one.
std::string underlined(const MenuEntry& entry) {
  std::string label;
  label.reserve(entry.label.size() + 4);
  bool marked = entry.access_key == 0;
  for (char c : entry.label) {
    if (c == '_') label += '_';
    if (!marked && c == entry.access_key) {
      label += '_';
      marked = true;
    }
    label += c;
  }
  return label;
}

struct ActionBinding {
  GtkShell* shell;
  std::string name;
};

// Adds `entries` to `menu`; separators split the entries into sections, which GTK draws
// with a line between them.
void fill_menu(GMenu* menu, const std::vector<MenuEntry>& entries) {
  auto section = adopt(g_menu_new());
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) == 0) return;
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section.get()));
    section = adopt(g_menu_new());
  };
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        flush();
        break;
      case MenuEntry::Kind::Submenu: {
        auto submenu = adopt(g_menu_new());
        fill_menu(submenu.get(), entry.children);
        g_menu_append_submenu(section.get(), underlined(entry).c_str(), G_MENU_MODEL(submenu.get()));
        break;
      }
      case MenuEntry::Kind::Custom: {
        auto item = adopt(g_menu_item_new(underlined(entry).c_str(), nullptr));
        g_menu_item_set_action_and_target_value(item.get(), "app.menu",
                                                g_variant_new_string(entry.id.c_str()));
        g_menu_append_item(section.get(), item.get());
        break;
      }
      case MenuEntry::Kind::Predefined: {
        const auto& action = action_for(entry.action);
        std::string name = std::string("app.") + action.action;
        auto item = adopt(g_menu_item_new(underlined(entry).c_str(), name.c_str()));
        if (action.accel) g_menu_item_set_attribute(item.get(), "accel", "s", action.accel);
        g_menu_append_item(section.get(), item.get());
        break;
      }
    }
  }
  flush();
}

// The About item's metadata, for the dialog that the item opens.
void find_about(const std::vector<MenuEntry>& entries, std::optional<AboutInfo>& about) {
  for (const auto& entry : entries) {
    if (entry.kind == MenuEntry::Kind::Predefined && entry.action == Predefined::About && entry.about)
      about = entry.about;
    if (entry.kind == MenuEntry::Kind::Submenu) find_about(entry.children, about);
  }
}

}  // namespace

void GtkShell::add_menu_actions() {
  auto activate = +[](GSimpleAction*, GVariant* parameter, gpointer data) {
    auto* binding = static_cast<ActionBinding*>(data);
    std::string text;
    if (parameter && g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING))
      text = g_variant_get_string(parameter, nullptr);
    binding->shell->menu_action(binding->name, text);
  };
  auto add = [&](const char* name, const GVariantType* parameter) {
    GSimpleAction* action = g_simple_action_new(name, parameter);
    g_signal_connect_data(action, "activate", G_CALLBACK(activate), new ActionBinding{this, name},
                          [](gpointer p, GClosure*) { delete static_cast<ActionBinding*>(p); },
                          GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
  };
  add("menu", G_VARIANT_TYPE_STRING);
  for (const auto& action : predefined_actions) {
    add(action.action, nullptr);
    if (action.bound) {
      std::string name = std::string("app.") + action.action;
      const gchar* accels[] = {action.accel, nullptr};
      gtk_application_set_accels_for_action(app_, name.c_str(), accels);
    }
  }
}

Status GtkShell::set_menu(std::vector<MenuEntry> menu_bar) {
  if (!app_) return std::unexpected(std::string("the shell is not running"));
  auto bar = adopt(g_menu_new());
  for (const auto& entry : menu_bar) {
    if (entry.kind == MenuEntry::Kind::Submenu) {
      auto submenu = adopt(g_menu_new());
      fill_menu(submenu.get(), entry.children);
      g_menu_append_submenu(bar.get(), underlined(entry).c_str(), G_MENU_MODEL(submenu.get()));
    } else {
      fill_menu(bar.get(), {entry});
    }
  }
  about_.reset();
  find_about(menu_bar, about_);
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar.get()));
  // GTK turns every "accel" attribute of the model into an application shortcut; take the
  // editing ones back off, so they stay on display only and the page receives those keys.
  const gchar* none[] = {nullptr};
  for (const auto& action : predefined_actions) {
    if (!action.accel || action.bound) continue;
    std::string name = std::string("app.") + action.action;
    gtk_application_set_accels_for_action(app_, name.c_str(), none);
  }
  return {};
}

void GtkShell::menu_action(std::string_view name, const std::string& parameter) {
  if (name == "menu") {
    if (menu_handler_) {
      try {
        menu_handler_(parameter);
      } catch (...) {
      }
    }
    return;
  }
  if (name == "quit") {
    quit();
    return;
  }
  if (name == "hide" || name == "show-all") {
    for (const auto& [label, window] : windows_) {
      if (!window->alive()) continue;
      if (name == "hide")
        gtk_widget_hide(GTK_WIDGET(window->gtk_window()));
      else
        gtk_widget_show(GTK_WIDGET(window->gtk_window()));
    }
    return;
  }
  if (name == "about") {
    GtkWidget* dialog = gtk_about_dialog_new();
    auto* about = GTK_ABOUT_DIALOG(dialog);
    if (about_) {
      gtk_about_dialog_set_program_name(about, about_->name.c_str());
      gtk_about_dialog_set_version(about, about_->version.c_str());
      gtk_about_dialog_set_copyright(about, about_->copyright.c_str());
      if (!about_->website.empty()) gtk_about_dialog_set_website(about, about_->website.c_str());
      if (!about_->website_label.empty())
        gtk_about_dialog_set_website_label(about, about_->website_label.c_str());
    }
    // The application's icon: on an installed copy the icon theme's, drawn for larger
    // sizes, else the windows' own.
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), config_.app_id.c_str()))
      gtk_about_dialog_set_logo_icon_name(about, config_.app_id.c_str());
    else if (icon_)
      gtk_about_dialog_set_logo(about, icon_.get());
    if (WebWindow* focused = focused_window())
      gtk_window_set_transient_for(GTK_WINDOW(dialog), focused->gtk_window());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
    return;
  }
  WebWindow* focused = focused_window();
  if (!focused || !focused->alive()) return;
  static constexpr std::array<std::pair<std::string_view, const char*>, 6> editing{{
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},
      {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},
      {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE},
      {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  }};
  for (const auto& [action, command] : editing) {
    if (name == action) {
      webkit_web_view_execute_editing_command(focused->web_view(), command);
      return;
    }
  }
  if (name == "fullscreen") {
    focused->toggle_fullscreen();
  } else if (name == "close-window") {
    // A close request, as the title bar's button makes it: the window-event handler decides.
    gtk_window_close(focused->gtk_window());
  } else if (name == "minimize") {
    gtk_window_iconify(focused->gtk_window());
  } else if (name == "maximize") {
    focused->toggle_maximize();
  }
}

}  // namespace mirvale::shell::gtk
