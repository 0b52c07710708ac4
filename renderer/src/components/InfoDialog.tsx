import type { ReactNode } from 'react';
import { ModalDialog } from './ModalDialog';

export interface InfoDialogProps {
  open: boolean;
  title: string;
  description: ReactNode;
}

/**
 * A modal message without buttons that blocks the window while something the user must wait
 * for runs. Only its owner closes it; Escape and clicks do nothing, and the dialog itself holds
 * the focus.
 */
export function InfoDialog({ open, title, description }: InfoDialogProps) {
  if (!open) {
    return null;
  }
  return <ModalDialog className="confirm-dialog confirm-dialog--info" title={title} description={description} />;
}
