import { Calendar, Check, Clock, Copy, Globe, Hash, User, Users, type LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import type { UserInfo } from "@/api/types";
import { Tile } from "@/features/profile/components/sections/Tile";
import { date_time_text } from "@/features/profile/lib/profile";
import { useCopiedMark } from "@/hooks/useCopiedMark";

function Row({ Icon, label, children }: { Icon: LucideIcon; label: string; children: ReactNode }) {
  return (
    <div className="flex items-center gap-2 border-b py-2 text-xs last:border-b-0" style={{ borderColor: "#4ECDC426" }}>
      <Icon size={14} aria-hidden="true" color="#4ECDC4" />
      <span>{label}</span>
      <span className="ml-auto flex items-center">{children}</span>
    </div>
  );
}

// `failed`: the account could not be loaded, so nothing reads as still loading.
export function DetailsCard({ user, expiry, failed = false }: { user: UserInfo | null; expiry: string | null; failed?: boolean }) {
  const [codeCopied, copyCode] = useCopiedMark();
  return (
    <section aria-label="账户详情" className="flex flex-col bg-white p-5" style={{ borderRadius: 24 }}>
      <div className="mb-2 flex items-center gap-2">
        <Tile colour="#4ECDC4" Icon={User} />
        <h2 className="text-sm font-bold">账户信息</h2>
      </div>
      <Row Icon={Hash} label="用户ID">
        {user ? `${user.id.slice(0, 8)}...` : failed ? "—" : "加载中..."}
      </Row>
      <Row Icon={Users} label="邀请码">
        {user?.my_invite_code ? (
          <>
            <span style={{ color: "#AA96DA" }}>{user.my_invite_code}</span>
            <button
              type="button"
              aria-label="复制邀请码"
              onClick={() => copyCode(user.my_invite_code ?? "")}
              className="ml-1 p-1"
              style={{ background: "transparent", color: "#AA96DA" }}
            >
              {codeCopied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
            </button>
          </>
        ) : (
          "—"
        )}
      </Row>
      <Row Icon={Clock} label="上次登录">
        {date_time_text(user?.last_login_at)}
      </Row>
      <Row Icon={Globe} label="登录IP">
        {user?.last_login_ip || "N/A"}
      </Row>
      <Row Icon={Calendar} label="套餐到期">
        {expiry ?? "N/A"}
      </Row>
    </section>
  );
}
