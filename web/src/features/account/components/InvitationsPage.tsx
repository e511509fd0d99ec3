import { Check, Copy, Users } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useListLoad } from "@/features/account/hooks/useListLoad";
import { client_commands } from "@/api/client-commands";
import type { UserInfo } from "@/api/types";
import { Badge } from "@/components/Badge";
import { LoadingRow } from "@/components/LoadingRow";
import { EmptyState } from "@/components/EmptyState";
import { ListFailure } from "@/features/account/components/shared";
import { PageHeader } from "@/components/PageHeader";
import { Paging } from "@/features/account/components/shared";
import { useCopiedMark } from "@/hooks/useCopiedMark";
import { avatar_letter, mask_email, to_invited_user, type InvitedUser } from "@/features/account/lib/records";
import { format_date_time } from "@/lib/format";
import { log } from "@/lib/log";

export function InvitationsPage({ onBack }: { onBack: () => void }) {
  const [account, setAccount] = useState<UserInfo | null>(null);
  const [users, setUsers] = useState<InvitedUser[]>([]);
  const [copied, copy_text] = useCopiedMark();
  const [page, setPage] = useState(1);
  const [totals, setTotals] = useState({ pages: 1, invited: 0, active: 0 });
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    client_commands
      .get_user_info()
      .then(setAccount)
      .catch((reason) => log.error("获取用户信息失败:", reason));
  }, []);

  const { loading, failure } = useListLoad(
    () => client_commands.get_my_invitations({ page, page_size: 20 }),
    (result) => {
      const list = Array.isArray(result?.users) ? (result.users as Record<string, unknown>[]) : [];
      setUsers(list.map((u) => to_invited_user(u)));
      setTotals({
        pages: Number(result?.total_pages ?? 1) || 1,
        invited: Number(result?.total_count ?? 0),
        active: Number(result?.active_count ?? 0),
      });
    },
    (reason) => {
      log.error("获取邀请列表失败:", reason);
      setUsers([]);
      setTotals({ pages: 1, invited: 0, active: 0 });
    },
    [page],
  );

  const code = account?.my_invite_code || "";
  const copy = () => {
    if (code) copy_text(code);
  };

  return (
    <div className="min-h-screen w-full bg-gray-50">
      <PageHeader title="我的邀请" onBack={onBack} />
      <section aria-label="邀请统计" className="m-4 flex flex-col gap-3 rounded-2xl bg-white p-4">
        <div className="flex items-center">
          <h3 className="flex-1 font-bold">邀请统计</h3>
          <button type="button" aria-label={`复制邀请码 ${code || "—"}`} onClick={copy} className="flex items-center gap-1 rounded-full px-3 py-1 text-xs font-bold">
            {copied ? <Check size={12} aria-hidden="true" /> : <Copy size={12} aria-hidden="true" />}
            {code || "—"}
          </button>
        </div>
        <div className="grid grid-cols-2 gap-3 text-white">
          <div className="rounded-xl p-3" style={{ background: "linear-gradient(135deg, #4ECDC4, #26A69A)" }}>
            <p className="text-xs">总邀请人数</p>
            <p className="text-2xl font-bold" data-testid="total-invited">{totals.invited}</p>
          </div>
          <div className="rounded-xl p-3" style={{ background: "linear-gradient(135deg, #10B981, #059669)" }}>
            <p className="text-xs">活跃用户</p>
            <p className="text-2xl font-bold" data-testid="active-invited">{totals.active}</p>
          </div>
        </div>
      </section>
      <main className="flex flex-col gap-2 px-4 pb-6">
        {loading ? (
          <LoadingRow />
        ) : failure && users.length === 0 ? (
          <ListFailure text={failure} />
        ) : users.length === 0 ? (
          <EmptyState Icon={Users} title="暂无邀请记录" hint="分享您的邀请码给朋友吧" />
        ) : (
          <>
            {users.map((user, i) => (
              <article key={user.id || i} className="flex items-center gap-3 rounded-2xl bg-white p-3 text-sm">
                <span
                  aria-hidden="true"
                  className="flex h-9 w-9 items-center justify-center rounded-xl font-bold text-white"
                  style={{ background: "linear-gradient(135deg, #4ECDC4, #67B8DE)" }}
                >
                  {avatar_letter(user.email)}
                </span>
                <div className="flex flex-1 flex-col">
                  <span className="font-bold">{mask_email(user.email)}</span>
                  <span className="text-xs" style={{ color: "#7F8C8D" }}>
                    注册时间: {format_date_time(user.created_at)}
                  </span>
                </div>
                <Badge colour={user.active ? "#10B981" : "#9CA3AF"}>
                  <span aria-hidden="true" className="h-1.5 w-1.5 rounded-full" style={{ background: "currentColor" }} />
                  {user.active ? "活跃" : "未激活"}
                </Badge>
              </article>
            ))}
            <Paging page={page} total={totals.pages} onPage={setPage} />
          </>
        )}
      </main>
    </div>
  );
}
