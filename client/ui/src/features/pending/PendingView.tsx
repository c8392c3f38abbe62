import { PageHead } from '../../components/PageHead';

/**
 * The place of a view that this build does not carry yet: only its head, so the menu and
 * the crumb already lead somewhere honest. It loads nothing and shows no invented data.
 */
export function PendingView({ eyebrow, title }: { eyebrow: string; title: string }) {
  return <PageHead eyebrow={eyebrow} title={title} sub="此视图将在后续版本提供。" />;
}
