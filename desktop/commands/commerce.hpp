// The purchase commands: packages, coupon check, payment orders, payment platforms, checkout,
// order status and the user's orders. None takes or stores a session token of its own.
#pragma once

#include <string>
#include <vector>

#include "desktop/records/records.hpp"

namespace quorvane::commands {

records::Result<records::Json> get_packages();
records::Result<records::Json> validate_coupon(const records::ValidateCouponParams& params);
records::Result<records::Json> create_payment_order(const records::CreatePaymentOrderParams& params);
records::Result<records::Json> get_enabled_payment_platforms();
records::Result<records::Json> create_payment_checkout(
    const records::CreatePaymentCheckoutParams& params);
records::Result<records::Json> get_payment_order_status(const std::string& payment_order_id);
// The backend's result as it came.
records::Result<records::Json> get_user_payment_orders(
    const records::GetUserPaymentOrdersParams& params);

// The package list of a get_packages result: the result itself when an array, else the first
// of "data", "list", "packages", "items" that holds an array; none found is an empty list.
records::Json find_package_list(const records::Json& result);
// One package object per item: comment, id, maxPurchase, name, packageType, price, traffic,
// validDays.
records::Json packages_to_json(const std::vector<records::PackageItem>& items);
records::Json payment_platforms_to_json(const std::vector<records::PaymentPlatform>& platforms);

}  // namespace quorvane::commands
