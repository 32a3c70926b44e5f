/*
 * Builds the text of a mail message: headers first, then either a plain body or a multipart one
 * with base64 attachments. MessageCc drives the work and appends to a single string, while the
 * helpers make each value fit its place, by folding line breaks into spaces, encoding non-ASCII
 * text or normalising line ends. Every part it writes ends in CRLF, which the boundary lines
 * depend on.
 */
#include "internal/notify/message.h"

#include <absl/time/time.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/mailaddr/mailaddr.h"
#include "internal/notify/mail_settings.h"

namespace orvanel::notify {

namespace {

constexpr size_t kBase64Line = 76;

// The loop variable must be unsigned: where char is signed, bytes from 0x80 up would be negative
// and never exceed 126.
bool HasNonASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c > 126) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& list) { return oneLine(fmt::format("{}", fmt::join(list, ", "))); }

// A non-ASCII display name goes out as one encoded word, so that servers
// without SMTPUTF8 get a clean 7-bit header; the address stays as written.
std::string FromHeader(std::string_view from) {
  if (!HasNonASCII(from)) return std::string(from);
  auto a = mailaddr::Parse(from);
  // Encoding applies only when the name alone is the cause. If the address cannot be parsed, has
  // no name or is itself non-ASCII, the text goes out as given.
  if (!a || a->name.empty() || !HasNonASCII(a->name) || HasNonASCII(a->address)) return std::string(from);
  // For example, "Zoë <z@x>" becomes "=?utf-8?Q?Zo=C3=AB?= <z@x>".
  return "=?utf-8?Q?" + qEncode(a->name) + "?= <" + a->address + ">";
}

// The result is placed between double quotes in a header, so characters that would end the quotes,
// start an escape or break the line are dropped.
std::string CleanName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c != '"' && c != '\r' && c != '\n' && c != '\\') out += c;
  }
  return out;
}

bool AttrChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The name as Content-Type and Content-Disposition announce it: ASCII names
// as they are; others with an ASCII stand-in and the RFC 2231 form beside it.
void AttachmentHeaders(std::string& out, const Attachment& a) {
  std::string name = CleanName(a.Name);
  std::string_view type = a.ContentType.empty() ? std::string_view("application/octet-stream") : a.ContentType;
  if (!HasNonASCII(name)) {
    fmt::format_to(std::back_inserter(out),
                   "Content-Type: {}; name=\"{}\"\r\nContent-Disposition: attachment; filename=\"{}\"\r\n", type, name,
                   name);
    return;
  }
  std::string fallback, encoded;
  // Builds both forms in one pass. "é.txt" starts with the bytes C3 A9: C3 opens a letter and adds
  // "_", A9 continues it and adds nothing, giving "_.txt" beside "%C3%A9.txt".
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    if (c < 0x80) {
      fallback += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      fallback += '_';  // one stand-in per letter, not per byte
    }
    if (AttrChar(c)) {
      encoded += static_cast<char>(c);
    } else {
      fmt::format_to(std::back_inserter(encoded), "%{:02X}", c);
    }
  }
  fmt::format_to(std::back_inserter(out),
                 "Content-Type: {}; name=\"{}\"\r\nContent-Disposition: attachment; filename=\"{}\"; "
                 "filename*=utf-8''{}\r\n",
                 type, fallback, fallback, encoded);
}

// Turns LF and CRLF alike into CRLF, so "a\r\nb\n" becomes "a\r\nb\r\n". A lone CR is kept, and an
// empty body becomes one empty line.
std::string NormalBody(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32 + 2);
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;  // CRLF counts as its LF
    if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  // The closing line end is needed when attachments follow, because the boundary must start on a
  // line of its own.
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

void AppendBase64Lines(std::string& out, std::string_view data) {
  std::string enc = base::Base64Encode(data);
  out.reserve(out.size() + enc.size() + (enc.size() / kBase64Line + 1) * 2);
  // 100 bytes encode to 136 characters, written as lines of 76 and 60; append stops at the end of
  // enc for the short one. Empty data adds no lines.
  for (size_t i = 0; i < enc.size(); i += kBase64Line) {
    out.append(enc, i, kBase64Line);
    out += "\r\n";
  }
}

}  // namespace

// Keeps a value from spilling into a further header line. Each byte is replaced separately, so a
// CRLF leaves two spaces.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string qEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '_';
    } else if (c < '!' || c > '~' || c == '=' || c == '?' || c == '_') {
      fmt::format_to(std::back_inserter(out), "={:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string headerText(std::string_view text) {
  std::string line = oneLine(text);
  if (!HasNonASCII(line)) return line;
  return "=?utf-8?Q?" + qEncode(line) + "?=";
}

std::string hostPart(std::string_view from) {
  auto a = mailaddr::Parse(from);
  // An unparsable sender still has to give a usable right-hand side for the Message-ID.
  if (!a) return "localhost";
  auto at = a->address.find('@');
  return at == std::string::npos ? std::string() : a->address.substr(at + 1);
}

std::string mailbox(std::string_view from) {
  auto a = mailaddr::Parse(from);
  // "Ann <a@x>" gives "a@x"; text that cannot be parsed is returned unchanged.
  return a ? a->address : std::string(from);
}

std::string MessageCc(std::string_view from, const std::vector<std::string>& to, const std::vector<std::string>& cc,
                      std::string_view subject, std::string_view body, base::Time t,
                      const std::vector<Attachment>& attachments) {
  int64_t nanos = absl::ToUnixNanos(t);
  std::string out;
  size_t size = body.size() + 1024;
  // Only an estimate to save reallocations; the string still grows if it falls short.
  for (const auto& a : attachments) size += a.Data.size() * 4 / 3 + a.Data.size() / 38 + 256;
  out.reserve(size);
  auto add = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  add("From", FromHeader(from));
  add("To", Joined(to));
  if (!cc.empty()) add("Cc", Joined(cc));
  add("Subject", headerText(subject));
  // The zone is written as a literal +0000, so the time must be formatted in UTC.
  add("Date", absl::FormatTime("%a, %d %b %Y %H:%M:%S +0000", t, absl::UTCTimeZone()));
  add("Message-ID", fmt::format("<{}.{}@orvanel>", nanos, hostPart(from)));
  add("MIME-Version", "1.0");
  constexpr std::string_view kText = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n";
  if (attachments.empty()) {
    // Here the text headers complete the message's own header block. With attachments the same
    // lines move into the first part instead.
    out += kText;
    out += "\r\n";
    out += NormalBody(body);
    return out;
  }
  // Taken from t like the Message-ID, so equal arguments give an identical message. The unsigned
  // cast keeps a minus sign out for times before 1970.
  std::string boundary = fmt::format("orvanel-{:x}", static_cast<uint64_t>(nanos));
  fmt::format_to(std::back_inserter(out), "Content-Type: multipart/mixed; boundary=\"{}\"\r\n\r\n", boundary);
  fmt::format_to(std::back_inserter(out), "--{}\r\n{}\r\n{}", boundary, kText, NormalBody(body));
  for (const auto& a : attachments) {
    fmt::format_to(std::back_inserter(out), "--{}\r\n", boundary);
    AttachmentHeaders(out, a);
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    AppendBase64Lines(out, a.Data);
  }
  // The two trailing dashes mark the end of the last part, and are written once after the loop.
  fmt::format_to(std::back_inserter(out), "--{}--\r\n", boundary);
  return out;
}

}  // namespace orvanel::notify
