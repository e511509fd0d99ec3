import { ChevronRight, Crown, Link, MessageSquare, Receipt, Users, type LucideIcon } from "lucide-react";
import type { UserInfo } from "@/api/types";
import { Tile } from "@/features/profile/components/sections/Tile";
import type { SubPage } from "@/lib/navigation";

const QUICK_ACTIONS: { key: SubPage; label: string; Icon: LucideIcon; colour: string }[] = [
  { key: "invitations", label: "我的邀请", Icon: Users, colour: "#AA96DA" },
  { key: "orders", label: "我的订单", Icon: Receipt, colour: "#4ECDC4" },
  { key: "feedback", label: "用户反馈", Icon: MessageSquare, colour: "#FF6B6B" },
  { key: "bind_channel", label: "绑定渠道", Icon: Link, colour: "#FFE66D" },
];

export function BuyCard({ onNavigate }: { onNavigate: (page: SubPage) => void }) {
  return (
    <button
      type="button"
      onClick={() => onNavigate("packages")}
      className="flex items-center gap-3 text-left"
      style={{ background: "#FFFFFF", color: "#2C3E50", borderRadius: 24 }}
    >
      <Crown size={20} aria-hidden="true" color="#F59E0B" />
      <span className="flex flex-1 flex-col">
        <span className="text-sm font-bold">购买套餐</span>
        <span className="text-xs" style={{ color: "#7F8C8D" }}>
          解锁更快线路与更多流量
        </span>
      </span>
      <ChevronRight size={18} aria-hidden="true" />
    </button>
  );
}

// The sales-channel tile shows only once the account is known to have no channel.
export function QuickActions({ user, onNavigate }: { user: UserInfo | null; onNavigate: (page: SubPage) => void }) {
  const actions = QUICK_ACTIONS.filter((a) => a.key !== "bind_channel" || (user && !user.sales_code));
  return (
    <section aria-label="快捷操作" className="flex flex-col gap-3 bg-white p-5" style={{ borderRadius: 24 }}>
      <div className="flex items-center gap-2">
        <Tile colour="#FFE66D" Icon={Crown} />
        <h2 className="text-sm font-bold">快捷操作</h2>
      </div>
      <div className="grid grid-cols-2 gap-2">
        {actions.map(({ key, label, Icon, colour }) => (
          <button
            key={key}
            type="button"
            onClick={() => onNavigate(key)}
            className="flex flex-col items-center gap-1 text-xs"
            style={{ background: `${colour}1A`, color: colour }}
          >
            <Tile colour={colour} Icon={Icon} />
            {label}
          </button>
        ))}
      </div>
    </section>
  );
}
