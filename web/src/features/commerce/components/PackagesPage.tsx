import { Activity, AlertTriangle, Clock, Flame, Info, ShoppingCart, WifiOff, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { client_commands } from "@/api/client-commands";
import type { Package, UserInfo } from "@/api/types";
import { Badge } from "@/components/Badge";
import { Dialog } from "@/components/Dialog";
import { EmptyState } from "@/components/EmptyState";
import { HeroHeader } from "@/components/HeroHeader";
import { LoadingRow } from "@/components/LoadingRow";
import {
  card_price,
  is_traffic_package,
  package_traffic_text,
  recommended_package,
  to_package,
  validity_text,
} from "@/features/commerce/lib/commerce";
import { format_date_time, format_traffic } from "@/lib/format";
import { log } from "@/lib/log";
import { failure_text_zh } from "@/lib/error-text";

interface PackagesPageProps {
  onBack: () => void;
  onNavigateToPayment: (entry: Package) => void;
}

export function PackagesPage({ onBack, onNavigateToPayment }: PackagesPageProps) {
  const [packages, setPackages] = useState<Package[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [account, setAccount] = useState<UserInfo | null>(null);
  const [confirming, setConfirming] = useState<Package | null>(null);
  const started = useRef(false);

  const load = async () => {
    setLoading(true);
    setError("");
    try {
      const answer = await client_commands.get_packages();
      setPackages((answer ?? []).map((p) => to_package(p as unknown as Record<string, unknown>)));
    } catch (reason) {
      log.error("获取套餐列表失败:", reason);
      setError(failure_text_zh(reason));
    } finally {
      setLoading(false);
    }
  };

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void load();
    client_commands
      .get_user_info()
      .then(setAccount)
      .catch((reason) => log.error("获取用户信息失败:", reason));
  }, []);

  const recommended = recommended_package(packages);

  let empty = null;
  if (packages.length === 0) {
    if (loading)
      empty = <LoadingRow>加载套餐中...</LoadingRow>;
    else if (error)
      empty = (
        <EmptyState Icon={WifiOff} iconColour="#FF6B6B" disc title={error} alert>
          <button type="button" onClick={() => void load()}>
            重新加载
          </button>
        </EmptyState>
      );
    else empty = <EmptyState title="暂无可用套餐" hint="请稍后再试或联系客服" />;
  }

  return (
    <div className="min-h-screen w-full" style={{ background: "#F5F7FA" }}>
      <HeroHeader title="选择套餐" subtitle="选择最适合您的流量方案" onBack={onBack} />
      <main className="mx-4 -mt-4 flex flex-col gap-3 pb-6">
        {empty}
        {packages.map((entry) => {
          const top = recommended?.id === entry.id;
          return (
            <article
              key={String(entry.id)}
              aria-label={entry.name}
              className="overflow-hidden bg-white"
              style={{
                borderRadius: 20,
                border: top ? "2px solid #4ECDC450" : "1px solid #E5E7EB",
                boxShadow: top ? "0 10px 24px #4ECDC440" : "0 2px 8px #0000000D",
              }}
            >
              {top && (
                <div className="flex items-center gap-1 px-4 py-1 text-xs text-white" style={{ background: "linear-gradient(90deg, #4ECDC4, #26A69A)" }}>
                  <Flame size={12} aria-hidden="true" />
                  热门推荐
                </div>
              )}
              <div className="flex flex-col gap-2 p-4">
                <div className="flex items-start gap-2">
                  <div className="flex-1">
                    <h3 className="font-bold">{entry.name}</h3>
                    {entry.comment && <p className="text-xs" style={{ color: "#7F8C8D" }}>{entry.comment}</p>}
                  </div>
                  <span className="text-xl font-bold" style={{ color: "#4ECDC4" }}>
                    {card_price(entry.price)}
                  </span>
                </div>
                <div className="flex items-center gap-2 text-xs">
                  {is_traffic_package(entry) ? (
                    <>
                      <Activity size={14} aria-hidden="true" />
                      <span>套餐流量</span>
                      <span className="font-semibold">{package_traffic_text(entry.traffic)}</span>
                    </>
                  ) : (
                    <>
                      <Clock size={14} aria-hidden="true" />
                      <span>有效期限</span>
                      <span className="font-semibold">{validity_text(entry.validDays)}</span>
                    </>
                  )}
                  {entry.maxPurchase > 0 && (
                    <Badge colour="#D97706" fill="#FFE66D" className="ml-auto">
                      限购{entry.maxPurchase}次
                    </Badge>
                  )}
                </div>
                <button type="button" onClick={() => setConfirming(entry)} className="flex w-full items-center justify-center gap-2">
                  <ShoppingCart size={16} aria-hidden="true" />
                  立即购买
                </button>
              </div>
            </article>
          );
        })}
      </main>
      {confirming && (
        <Dialog label="确认购买">
          <header className="flex items-center gap-2 p-4" style={{ background: "#FFE66D" }}>
            <AlertTriangle size={20} aria-hidden="true" />
            <div className="flex-1">
              <h3 className="font-bold">确认购买</h3>
              <p className="text-xs">请确认以下信息</p>
            </div>
            <button type="button" aria-label="关闭" onClick={() => setConfirming(null)} className="p-1" style={{ background: "transparent", color: "#2C3E50" }}>
              <X size={18} aria-hidden="true" />
            </button>
          </header>
          <div className="flex flex-col gap-2 p-4 text-sm">
            <p>购买新套餐后，当前套餐将被覆盖：</p>
            <p className="flex justify-between rounded-xl p-2" style={{ background: "#4ECDC41A" }}>
              <span>当前剩余流量</span>
              <span>{account ? format_traffic(account.remaining_traffic ?? 0) : "-"}</span>
            </p>
            <p className="flex justify-between rounded-xl p-2" style={{ background: "#FF6B6B1A" }}>
              <span>当前过期时间</span>
              <span>{account?.expire_at ? format_date_time(account.expire_at) : "-"}</span>
            </p>
            <p className="flex items-center gap-1 text-xs" style={{ color: "#7F8C8D" }}>
              <Info size={12} aria-hidden="true" />
              此操作不可撤销，购买后将立即生效
            </p>
          </div>
          <footer className="flex gap-2 p-4 pt-0">
            <button type="button" onClick={() => setConfirming(null)} className="flex-1" style={{ background: "#ECF0F1", color: "#2C3E50" }}>
              取消
            </button>
            <button
              type="button"
              onClick={() => {
                const entry = confirming;
                setConfirming(null);
                onNavigateToPayment(entry);
              }}
              className="flex-1"
            >
              确认购买
            </button>
          </footer>
        </Dialog>
      )}
    </div>
  );
}
