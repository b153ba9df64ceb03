// The parameters of the IPC messages between the web extension and the shell, built straight
// in GVariant's serialised form: one buffer and one copy of each text. g_variant_new would
// scan its format text, make an object per member, validate each text again and copy it
// twice more, on every call, for arguments of up to tens of megabytes (a print document).
//
// A call is "(ssssb)": command, JSON text of the arguments, document URL, document origin,
// top document. A reply is "(bs)": success, JSON text of the value or the error text.
#pragma once

#include <glib.h>

#include <cstring>
#include <string>
#include <string_view>

namespace mirvale::ipc_wire {

// `text` as a GVariant string may hold it: valid UTF-8 without a NUL. A text that is one is
// used as it stands; any other is repaired into `repaired` (each bad byte and each NUL becomes
// U+FFFD) and that is used.
inline std::string_view usable_text(std::string_view text, std::string& repaired) {
  if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  repaired.assign(fixed);
  g_free(fixed);
  return repaired;
}

namespace detail {

inline void put_offset(guchar* at, gsize value, gsize width) {
  for (gsize i = 0; i < width; ++i) at[i] = static_cast<guchar>(value >> (8 * i));
}

// A tuple of texts and then one boolean: each text with its NUL, the boolean's byte, and at
// the end the offset where each text ends, the first text's last, all in the narrowest width
// that can address the whole.
template <gsize count>
GVariant* texts_then_flag(const GVariantType* type, const std::string_view (&texts)[count], bool flag) {
  std::string repaired[count];
  std::string_view parts[count];
  gsize body = 1;
  for (gsize i = 0; i < count; ++i) {
    parts[i] = usable_text(texts[i], repaired[i]);
    body += parts[i].size() + 1;
  }
  gsize width = 8;
  if (body + count <= G_MAXUINT8) width = 1;
  else if (body + 2 * count <= G_MAXUINT16) width = 2;
  else if (body + 4 * count <= G_MAXUINT32) width = 4;
  const gsize size = body + width * count;
  auto* data = static_cast<guchar*>(g_malloc(size));
  gsize at = 0;
  gsize tail = size;
  for (gsize i = 0; i < count; ++i) {
    if (!parts[i].empty()) std::memcpy(data + at, parts[i].data(), parts[i].size());
    at += parts[i].size();
    data[at++] = '\0';
    tail -= width;
    put_offset(data + tail, at, width);
  }
  data[at] = flag ? 1 : 0;
  GBytes* bytes = g_bytes_new_take(data, size);
  GVariant* value = g_variant_new_from_bytes(type, bytes, TRUE);
  g_bytes_unref(bytes);
  return value;
}

}  // namespace detail

// A floating "(ssssb)".
inline GVariant* call_parameters(std::string_view command, std::string_view args, std::string_view url,
                                 std::string_view origin, bool top_document) {
  const std::string_view texts[] = {command, args, url, origin};
  return detail::texts_then_flag(G_VARIANT_TYPE("(ssssb)"), texts, top_document);
}

// A floating "(bs)": the boolean, then the text with its NUL (the last member needs no offset).
inline GVariant* reply_parameters(bool ok, std::string_view text) {
  std::string repaired;
  const std::string_view usable = usable_text(text, repaired);
  const gsize size = usable.size() + 2;
  auto* data = static_cast<guchar*>(g_malloc(size));
  data[0] = ok ? 1 : 0;
  if (!usable.empty()) std::memcpy(data + 1, usable.data(), usable.size());
  data[size - 1] = '\0';
  GBytes* bytes = g_bytes_new_take(data, size);
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE("(bs)"), bytes, TRUE);
  g_bytes_unref(bytes);
  return value;
}

}  // namespace mirvale::ipc_wire
