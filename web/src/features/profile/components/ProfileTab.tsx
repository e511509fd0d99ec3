import { TelegramCard } from "@/components/TelegramCard";
import { AccountCard } from "@/features/profile/components/sections/AccountCard";
import { DetailsCard } from "@/features/profile/components/sections/DetailsCard";
import { BuyCard, QuickActions } from "@/features/profile/components/sections/QuickActions";
import { useProfile } from "@/features/profile/hooks/useProfile";
import { profile_expiry_text } from "@/features/profile/lib/profile";
import type { SubPage } from "@/lib/navigation";

export function ProfileTab({ onNavigate }: { onNavigate: (page: SubPage) => void }) {
  const { user, telegramUrl, failure } = useProfile();
  const expiry = user?.expire_at ? profile_expiry_text(user.expire_at, Date.now()) : null;
  return (
    <div className="mx-auto flex w-full max-w-sm flex-col gap-4 pb-4">
      <AccountCard user={user} failure={failure} expiry={expiry} onBindEmail={() => onNavigate("bind_email")} />
      <BuyCard onNavigate={onNavigate} />
      <QuickActions user={user} onNavigate={onNavigate} />
      {telegramUrl && <TelegramCard telegramUrl={telegramUrl} />}
      <DetailsCard user={user} expiry={expiry} failed={failure !== ""} />
    </div>
  );
}
