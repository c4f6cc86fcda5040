/*
 * Hands GLib and GDK the program's names and builds GTK's default icon list by decoding the
 * packaged PNG images.
 */
#include "app_identity.hpp"

#include <gtk/gtk.h>

#include <string>

#include "app_icon.hpp"

namespace vorel::desktop {

void name_program(std::string_view identifier, std::string_view product_name) {
  g_set_prgname(std::string(identifier).c_str());
  g_set_application_name(std::string(product_name).c_str());
}

void set_window_identity(std::string_view identifier) {
  // GDK's own class would be the name with a capital first letter.
  gdk_set_program_class(std::string(identifier).c_str());
  GList* icons = nullptr;
  for (const auto& image : packaging::app_icon_images()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.png.data()),
                                      image.png.size(), nullptr);
    // The close stands first in the condition so that it runs even after a failed write; a loader
    // must be closed before its last unref.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns its pixbuf, so the list takes a reference of its own before the loader goes.
    if (pixbuf) icons = g_list_append(icons, g_object_ref(pixbuf));
    g_object_unref(loader);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace vorel::desktop
