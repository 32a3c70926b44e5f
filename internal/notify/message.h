// The pieces of a mail message, apart for their tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/notify/mail_settings.h"

namespace orvanel::notify {

// The subject as one header line: CR and LF become spaces, and text with any
// character above "~" becomes one Q-encoded word, never split.
std::string headerText(std::string_view text);
// RFC 2047 Q-encoding, byte by byte.
std::string qEncode(std::string_view text);
// CR and LF each replaced by a space.
std::string oneLine(std::string_view text);
// The domain of the from address; "localhost" when it does not parse.
std::string hostPart(std::string_view from);
// The dialogue of SendCc with the message dated at; the store passes its clock.
base::Status sendMessage(const base::Context& ctx, const std::vector<std::string>& to,
                         const std::vector<std::string>& cc, const MailSettings& s, std::string_view subject,
                         std::string_view body, const std::vector<Attachment>& attachments, base::Time at,
                         const logx::Logger* log);
// The address part of the from setting, or the whole setting.
std::string mailbox(std::string_view from);

}  // namespace orvanel::notify
