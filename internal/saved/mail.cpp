/*
 * Lets the scheduler send mail through the engine's mail store. MailerOf wraps the store in a
 * storeMailer, which passes each call on and converts attachments with Files on the way.
 */
#include "internal/saved/mail.h"

#include "internal/notify/mail_settings.h"

namespace orvanel::saved {

namespace {

std::vector<notify::Attachment> Files(const std::vector<Attachment>& in) {
  std::vector<notify::Attachment> out;
  out.reserve(in.size());
  for (const auto& a : in) out.push_back({a.Name, a.ContentType, a.Data});
  return out;
}

// Implements both interfaces in one object, so the dynamic_cast from Mailer to CcMailer in
// Scheduler::deliver succeeds.
class storeMailer final : public Mailer, public CcMailer {
 public:
  explicit storeMailer(std::shared_ptr<notify::MailStore> m) : m_(std::move(m)) {}
  bool Configured() override { return m_->Configured(); }
  base::Status Send(const base::Context& ctx, const std::vector<std::string>& to, std::string_view subject,
                    std::string_view body, const std::vector<Attachment>& attachments) override {
    return m_->Send(ctx, to, subject, body, Files(attachments));
  }
  base::Status SendCc(const base::Context& ctx, const std::vector<std::string>& to,
                      const std::vector<std::string>& cc, std::string_view subject, std::string_view body,
                      const std::vector<Attachment>& attachments) override {
    return m_->SendCc(ctx, to, cc, subject, body, Files(attachments));
  }

 private:
  std::shared_ptr<notify::MailStore> m_;
};

}  // namespace

// Null stays null instead of being wrapped, so m_ is set in each storeMailer made here and fire()
// can test the Mailer itself.
std::shared_ptr<Mailer> MailerOf(std::shared_ptr<notify::MailStore> m) {
  if (!m) return nullptr;
  return std::make_shared<storeMailer>(std::move(m));
}

}  // namespace orvanel::saved
