/*
 * Builds the rows that connect a command name from the page to a function, the readers for its
 * arguments and the place it runs. The rows are handed to the dispatcher, which finds them by
 * exact name, so their order here does not affect lookup. Building the table calls none of the
 * command bodies; that happens when the dispatcher runs a row.
 */
#include "desktop/app/command_table.hpp"

#include "desktop/commands/account.hpp"
#include "desktop/commands/app_info.hpp"
#include "desktop/commands/clipboard_channel.hpp"
#include "desktop/commands/commerce.hpp"
#include "desktop/commands/community.hpp"
#include "desktop/commands/nodes.hpp"
#include "desktop/commands/server.hpp"
#include "desktop/commands/speed.hpp"
#include "desktop/commands/tunnel.hpp"

namespace quorvane::app {

// The reader is captured by value in its row, so it lives as long as any copy of that row. It is
// dereferenced when the row runs, not here, so a table can be built with a null reader as long as
// that command is not invoked.
std::vector<CommandRow> command_table(std::shared_ptr<platform::ClipboardReader> clipboard) {
  using namespace commands;
  using namespace records;
  // The dispatcher runs such a row inside invoke_handler and answers before returning, so a slow
  // body here would hold up the calling thread. Only the greeting uses it.
  constexpr Runs ui = Runs::inline_on_ui;
  // Handed to the dispatcher's task starter, so the answer may come after invoke_handler has
  // returned. Bodies that may wait belong here.
  constexpr Runs task = Runs::task;
  // Goes to the separate report starter when the dispatcher was given one, and otherwise to the
  // same starter as the tasks. The two event reports use it.
  constexpr Runs report = Runs::report;
  // Shared by the four rows that take the token as an argument. A missing key or a null reads as
  // no token, while a number is an argument error. The set_jwt_token row reads a different key,
  // "token".
  const OptionalTextArg jwt{"jwtToken"};
  // A name must appear once: the dispatcher's add refuses a second row with the same name. The
  // names and the argument keys are what the page sends, so changing either one here breaks its
  // calls.
  return {
      // The greeting and the app's own information.
      command("greet", ui, greet, TextArg{"name"}),
      command("get_app_info", task, get_app_info),
      command("open_url", task, open_url, TextArg{"url"}),
      command("get_app_config", task, get_app_config, OptionalTextArg{"category"}),
      command("check_version", task, check_version, RecordArg<CheckVersionParams>{}),
      // Account.
      command("get_verification_code", task, get_verification_code),
      command("login", task, login, RecordArg<LoginParams>{}),
      command("register", task, register_account, RecordArg<RegisterParams>{}),
      command("guest_register", task, guest_register, RecordArg<GuestRegisterParams>{}),
      command("send_email_verification", task, send_email_verification,
              RecordArg<EmailVerifyParams>{}),
      command("bind_email", task, bind_email, RecordArg<BindEmailParams>{}),
      command("get_user_info", task, fetch_user_info, jwt),
      command("register_device", report, register_device, RecordArg<RegisterDeviceParamsInput>{},
              jwt),
      command("track_event", report, track_event, RecordArg<TrackEventParamsInput>{}),
      // Nodes.
      command("get_node_information", task, get_node_information, OptionalTextArg{"area"}, jwt),
      command("get_all_nodes_information", task, get_all_nodes_information, OptionalTextArg{"area"},
              jwt),
      // Commerce.
      command("get_packages", task, get_packages),
      command("validate_coupon", task, validate_coupon, RecordArg<ValidateCouponParams>{}),
      command("create_payment_order", task, create_payment_order,
              RecordArg<CreatePaymentOrderParams>{}),
      command("get_enabled_payment_platforms", task, get_enabled_payment_platforms),
      command("create_payment_checkout", task, create_payment_checkout,
              RecordArg<CreatePaymentCheckoutParams>{}),
      command("get_payment_order_status", task, get_payment_order_status,
              TextArg{"paymentOrderId"}),
      command("get_user_payment_orders", task, get_user_payment_orders,
              RecordArg<GetUserPaymentOrdersParams>{}),
      // Community and the sales channel.
      command("submit_feedback", task, submit_feedback, RecordArg<SubmitFeedbackParams>{}),
      command("get_my_feedbacks", task, get_my_feedbacks, RecordArg<GetMyFeedbacksParams>{}),
      command("get_my_invitations", task, get_my_invitations, RecordArg<GetMyInvitationsParams>{}),
      command("bind_sales_channel", task, bind_sales_channel, RecordArg<BindSalesChannelParams>{}),
      command("report_sales_event", task, report_sales_event, TextArg{"inviteCode"},
              TextArg{"eventType"}),
      // A task, not inline: the read waits for GTK's main loop, which runs the inline rows.
      command("read_channel_from_clipboard", task,
              [clipboard] { return read_channel_from(*clipboard); }),
      // The backend connection.
      command("set_jwt_token", task, set_jwt_token, OptionalTextArg{"token"}),
      command("fetch_domain_items_and_speedtest", task, fetch_domain_items_and_speedtest,
              TextArg{"domain"}),
      command("encrypted_http_post", task, encrypted_http_post,
              RecordArg<EncryptedHttpPostParams>{}),
      command("encrypted_http_get", task, encrypted_http_get, RecordArg<EncryptedHttpGetParams>{}),
      command("set_server", task, set_server, RecordArg<SetServerParams>{}),
      command("get_current_server", task, get_current_server),
      // The tunnel, the system proxy and speed tests.
      command("vpn_connect", task, vpn_connect, AppHandleArg{}, RecordArg<VpnConnectParams>{}),
      command("vpn_disconnect", task, vpn_disconnect),
      command("vpn_status", task, vpn_status),
      command("check_proxy_status", task, check_proxy_status),
      command("cleanup_on_exit", task, cleanup_on_exit),
      command("speed_test", task, speed_test, AppHandleArg{}, RecordArg<SpeedTestParams>{}),
      command("speed_test_batch", task, speed_test_batch, AppHandleArg{},
              RecordArg<SpeedBatchParams>{}),
      command("speed_fastest", task, speed_fastest, AppHandleArg{}),
  };
}

}  // namespace quorvane::app
