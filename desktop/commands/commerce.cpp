/*
 * Turns purchase actions into backend calls and gives back JSON, or a failure text led by the
 * command's own prefix. A reply takes one of three ways out: record_command reads it as a record
 * and writes it again, pass_through hands it on untouched, and the two list commands open
 * with_backend themselves because a list must first be taken out of the reply. Those list commands
 * also read their items into records, so an item the reader rejects becomes a failure here instead
 * of odd data on the page. Nothing is kept between calls; the commands share only the global
 * client, which with_backend locks.
 */
#include "desktop/commands/commerce.hpp"

#include <array>
#include <string_view>

#include "desktop/commands/frame.hpp"

namespace quorvane::commands {

Json find_package_list(const Json& result) {
  if (result.is_array()) return result;
  static constexpr std::array<std::string_view, 4> keys = {"data", "list", "packages", "items"};
  if (result.is_object()) {
    for (auto key : keys) {
      auto it = result.find(key);
      // A key that holds something other than an array does not end the search, but an empty array
      // does: {"data": null, "items": [x]} gives [x], while {"data": [], "items": [x]} gives [].
      if (it != result.end() && it->is_array()) return *it;
    }
  }
  // Only the top level is searched, so {"data": {"list": [x]}} also ends here and counts as no
  // packages, not as a failure.
  return Json::array();
}

Json packages_to_json(const std::vector<records::PackageItem>& items) {
  Json out = Json::array();
  // The order of the items is kept, and an empty vector gives an empty array, never null.
  for (const auto& item : items) {
    out.push_back(Json{{"comment", item.package_comment},
                       {"id", item.id},
                       {"maxPurchase", item.max_purchase_per_user},
                       {"name", item.package_name},
                       {"packageType", item.package_type},
                       {"price", item.price},
                       {"traffic", item.traffic_size},
                       {"validDays", item.valid_days}});
  }
  return out;
}

Json payment_platforms_to_json(const std::vector<records::PaymentPlatform>& platforms) {
  return records::list_to_value(platforms);
}

Result<Json> get_packages() {
  return prefixed("获取套餐列表失败: ", with_backend([](JsonRpcClient& client) -> Result<Json> {
                    auto result = call(client, "tolvanet.webview.get_packages", Json::object());
                    if (!result) return fail(std::move(result).error());
                    auto items = records::read_package_item_list(find_package_list(*result));
                    // The enclosing prefixed adds its text to this one too, so the page sees the
                    // command's prefix, then this sentence, then the reader's reason.
                    if (!items) return fail("Failed to parse packages response: " + items.error());
                    return packages_to_json(*items);
                  }));
}

Result<Json> validate_coupon(const records::ValidateCouponParams& p) {
  // Built before record_command enters with_backend, so the client lock is not held meanwhile; the
  // lambda in there holds a reference to it and has finished before this function returns.
  const Json params = validate_coupon_params(p);
  return record_command<records::ValidateCouponResponse>("验证优惠券失败: ", "validateCoupon",
                                                         params, "validate coupon");
}

Result<Json> create_payment_order(const records::CreatePaymentOrderParams& p) {
  const Json params = create_payment_order_params(p);
  return record_command<records::CreatePaymentOrderResponse>(
      "创建支付订单失败: ", "createPaymentOrder", params, "create payment order");
}

Result<Json> get_enabled_payment_platforms() {
  return prefixed("获取支付平台失败: ", with_backend([](JsonRpcClient& client) -> Result<Json> {
                    auto result = call(client, "getEnabledPaymentPlatforms", Json::object());
                    if (!result) return fail(std::move(result).error());
                    // Stricter than find_package_list: a bare array, or an object without the key,
                    // is a failure, so a malformed reply cannot pass for a backend with no
                    // platforms enabled.
                    if (!result->is_object() || !result->contains("platforms"))
                      return fail("Missing 'platforms' field in response");
                    auto platforms =
                        records::list_from_value<records::PaymentPlatform>((*result)["platforms"]);
                    if (!platforms)
                      return fail("Failed to parse payment platforms response: " + platforms.error());
                    return payment_platforms_to_json(*platforms);
                  }));
}

Result<Json> create_payment_checkout(const records::CreatePaymentCheckoutParams& p) {
  const Json params = create_payment_checkout_params(p);
  return record_command<records::CreatePaymentCheckoutResponse>(
      "创建支付Checkout失败: ", "createPaymentCheckout", params, "create payment checkout");
}

Result<Json> get_payment_order_status(const std::string& payment_order_id) {
  const Json params{{"payment_order_id", payment_order_id}};
  return record_command<records::PaymentOrderStatusResponse>(
      "获取支付订单状态失败: ", "getPaymentOrderStatus", params, "payment order status");
}

Result<Json> get_user_payment_orders(const records::GetUserPaymentOrdersParams& p) {
  const Json params = page_params(p.page, p.page_size, p.status);
  return pass_through("获取订单列表失败: ", "getUserPaymentOrders", params);
}

}  // namespace quorvane::commands
