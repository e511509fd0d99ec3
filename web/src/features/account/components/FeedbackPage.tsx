import { MessageSquare, Plus } from "lucide-react";
import { EmptyState } from "@/components/EmptyState";
import { LoadingRow } from "@/components/LoadingRow";
import { PageHeader } from "@/components/PageHeader";
import { FeedbackCard } from "@/features/account/components/feedback/FeedbackCard";
import { FeedbackComposer, FeedbackDetail } from "@/features/account/components/feedback/FeedbackDialogs";
import { FilterChips, ListFailure } from "@/features/account/components/shared";
import { useFeedback } from "@/features/account/hooks/useFeedback";
import { FEEDBACK_STATUSES } from "@/features/account/lib/records";

const FILTERS: [string, string][] = [["", "全部"], ...Object.entries(FEEDBACK_STATUSES).map(([v, s]) => [v, s.label] as [string, string])];

export function FeedbackPage({ onBack }: { onBack: () => void }) {
  const feedback = useFeedback();
  const { entries, loading } = feedback;

  return (
    <div className="min-h-screen w-full bg-gray-50 pb-28">
      <PageHeader title="用户反馈" onBack={onBack}>
        <button type="button" aria-label="新建反馈" onClick={feedback.open_composer} className="rounded-full p-2">
          <Plus size={16} aria-hidden="true" />
        </button>
      </PageHeader>
      <FilterChips options={FILTERS} value={feedback.filter} onChange={feedback.setFilter} stretch />
      <main className="flex flex-col gap-2 px-4">
        {loading ? (
          <LoadingRow />
        ) : feedback.failure && entries.length === 0 ? (
          <ListFailure text={feedback.failure} />
        ) : entries.length === 0 ? (
          <EmptyState Icon={MessageSquare} iconColour="#9CA3AF" title="暂无反馈记录" hint="遇到问题？点击右下角按钮提交反馈" />
        ) : (
          entries.map((entry, i) => <FeedbackCard key={entry.id || i} entry={entry} onOpen={() => feedback.show_detail(entry)} />)
        )}
      </main>
      <button
        type="button"
        onClick={feedback.open_composer}
        className="fixed flex items-center gap-2 rounded-full shadow-lg"
        style={{ bottom: 96, right: 16 }}
      >
        <Plus size={16} aria-hidden="true" />
        提交反馈
      </button>
      {feedback.composing && <FeedbackComposer feedback={feedback} />}
      {feedback.detail && <FeedbackDetail entry={feedback.detail} onClose={feedback.close_detail} />}
    </div>
  );
}
