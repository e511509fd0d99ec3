import { Receipt, ShoppingCart } from "lucide-react";
import { useState } from "react";
import { useListLoad } from "@/features/account/hooks/useListLoad";
import { client_commands } from "@/api/client-commands";
import { Badge } from "@/components/Badge";
import { LoadingRow } from "@/components/LoadingRow";
import { EmptyState } from "@/components/EmptyState";
import { ListFailure } from "@/features/account/components/shared";
import { PageHeader } from "@/components/PageHeader";
import { FilterChips, Paging } from "@/features/account/components/shared";
import { ORDER_STATUSES, pay_platform_label, status_look, to_order, type OrderEntry } from "@/features/account/lib/records";
import { format_date_time, format_yuan } from "@/lib/format";
import { log } from "@/lib/log";

const FILTERS: [string, string][] = [["", "全部"], ...Object.entries(ORDER_STATUSES).map(([v, s]) => [v, s.label] as [string, string])];

export function OrdersPage({ onBack }: { onBack: () => void }) {
  const [query, setQuery] = useState({ filter: "", page: 1 });
  const [totalPages, setTotalPages] = useState(1);
  const [orders, setOrders] = useState<OrderEntry[]>([]);

  const { loading, failure } = useListLoad(
    () => client_commands.get_user_payment_orders({ page: query.page, page_size: 20, status: query.filter || undefined }),
    (result) => {
      const list = Array.isArray(result?.orders) ? (result.orders as Record<string, unknown>[]) : [];
      setOrders(list.map((o) => to_order(o)));
      setTotalPages(Number(result?.total_pages ?? 1) || 1);
    },
    (reason) => {
      log.error("获取订单列表失败:", reason);
      setOrders([]);
    },
    [query],
  );

  return (
    <div className="min-h-screen w-full bg-gray-50">
      <PageHeader title="我的订单" onBack={onBack} />
      <FilterChips options={FILTERS} value={query.filter} onChange={(filter) => setQuery({ filter, page: 1 })} />
      <main className="flex flex-col gap-3 px-4 pb-6">
        {loading ? (
          <LoadingRow />
        ) : failure && orders.length === 0 ? (
          <ListFailure text={failure} />
        ) : orders.length === 0 ? (
          <EmptyState Icon={Receipt} title="暂无订单" hint="您还没有任何订单记录">
            <button type="button" onClick={onBack} className="flex items-center gap-2">
              <ShoppingCart size={16} aria-hidden="true" />
              去购买套餐
            </button>
          </EmptyState>
        ) : (
          <>
            {orders.map((order, i) => {
              const look = status_look(ORDER_STATUSES, order.status);
              return (
                <article key={order.id || i} aria-label={order.package_name} className="flex flex-col gap-1 rounded-2xl bg-white p-4 text-sm">
                  <div className="flex items-center gap-2">
                    <span className="font-bold">{order.package_name}</span>
                    <Badge colour={look.colour}>{look.label}</Badge>
                    <span className="ml-auto font-bold" style={{ color: "#4ECDC4" }}>
                      {format_yuan(order.paid_amount)}
                    </span>
                  </div>
                  <p className="text-xs" style={{ color: "#7F8C8D" }}>
                    订单号: {order.order_number}
                  </p>
                  <hr className="border-gray-100" />
                  <p className="flex justify-between text-xs">
                    <span>创建时间</span>
                    <span>{format_date_time(order.created_at)}</span>
                  </p>
                  {order.platform && (
                    <p className="flex justify-between text-xs">
                      <span>支付方式</span>
                      <span>{pay_platform_label(order.platform)}</span>
                    </p>
                  )}
                </article>
              );
            })}
            <Paging page={query.page} total={totalPages} onPage={(page) => setQuery((q) => ({ ...q, page }))} />
          </>
        )}
      </main>
    </div>
  );
}
