// The community commands: feedback, invitations, and the sales channel (binding it to the
// account, and reporting a channel event over a transport of the command's own).
#pragma once

#include <string>

#include "desktop/records/records.hpp"

namespace quorvane::commands {

// The backend's result as it came, for each of the three.
records::Result<records::Json> submit_feedback(const records::SubmitFeedbackParams& params);
records::Result<records::Json> get_my_feedbacks(const records::GetMyFeedbacksParams& params);
records::Result<records::Json> get_my_invitations(const records::GetMyInvitationsParams& params);

// Needs a stored session token ("未登录" without one), sent in the params; the result as it came.
records::Result<records::Json> bind_sales_channel(const records::BindSalesChannelParams& params);

// Own encrypted POST to the current server (else the built-in base address), with no session:
// {"response": the reply's result or null, "success": true}, or a text of its own.
records::Result<records::Json> report_sales_event(const std::string& invite_code,
                                                  const std::string& event_type);

}  // namespace quorvane::commands
