import { AlertCircle, Download, X } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Dialog } from "@/components/Dialog";

export interface UpdateDialogProps {
  forceUpdate: boolean;
  updateMessage: string;
  downloadUrl: string;
  releaseNotes: string;
  latestVersion: string;
  onClose?: () => void;
  onDownload: () => void;
}

export function UpdateDialog(props: UpdateDialogProps) {
  const { t } = useTranslation("home");
  const { forceUpdate, onClose } = props;
  const closable = !forceUpdate && onClose !== undefined;
  const title = forceUpdate ? t("update.forceTitle") : t("update.normalTitle");
  return (
    <Dialog label={title} z={50}>
        <header
          className="relative flex items-center gap-2 p-4 text-white"
          style={{ background: forceUpdate ? "#FF6B6B" : "#3B82F6" }}
        >
          <AlertCircle size={20} aria-hidden="true" />
          <h2 className="text-base font-bold">{title}</h2>
          {closable && (
            <button type="button" aria-label={t("update.later")} onClick={onClose} className="ml-auto p-1" style={{ background: "transparent" }}>
              <X size={18} aria-hidden="true" />
            </button>
          )}
        </header>
        <div className="flex flex-col gap-3 p-4 text-sm">
          <div className="flex justify-between rounded-xl bg-gray-50 p-2">
            <span>{t("update.latest")}</span>
            <span className="font-semibold">{props.latestVersion}</span>
          </div>
          <h3 className="font-semibold">{t("update.notes")}</h3>
          <p>{props.updateMessage}</p>
          {props.releaseNotes && (
            <>
              <h3 className="font-semibold">{t("update.details")}</h3>
              <pre className="max-h-32 overflow-y-auto whitespace-pre-wrap rounded-xl bg-gray-50 p-2 text-xs">{props.releaseNotes}</pre>
            </>
          )}
          {forceUpdate && (
            <p className="rounded-xl p-2" style={{ color: "#FF6B6B", background: "#FF6B6B1A" }}>
              {t("update.mustUpdate")}
            </p>
          )}
        </div>
        <footer className="flex gap-2 p-4 pt-0">
          {closable && (
            <button type="button" onClick={onClose} className="flex-1" style={{ background: "#ECF0F1", color: "#2C3E50" }}>
              {t("update.later")}
            </button>
          )}
          <button type="button" onClick={props.onDownload} className="flex flex-1 items-center justify-center gap-2">
            <Download size={16} aria-hidden="true" />
            {t("update.download")}
          </button>
        </footer>
    </Dialog>
  );
}
