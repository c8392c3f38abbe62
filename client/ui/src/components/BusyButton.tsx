import { LoadingOutlined } from '@ant-design/icons';
import { Button, type ButtonProps } from 'antd';
import { forwardRef, type MouseEvent } from 'react';

export type BusyButtonProps = Omit<ButtonProps, 'loading'> & { loading?: boolean };

/**
 * antd's Button with its loading look, minus the spinner's motion. antd slides its spinner out
 * and removes it only when that transition reports its end; on a busy machine the end can be
 * missed, and the spinner then stays for good — hidden, still spinning, and naming the button
 * "loading …" to assistive technology long after the work ended. Here the spinner is simply
 * the button's icon while it is busy, and a click then does nothing, as in antd.
 */
export const BusyButton = forwardRef<HTMLButtonElement | HTMLAnchorElement, BusyButtonProps>(function BusyButton(
  { loading = false, icon, className, onClick, ...rest },
  ref,
) {
  const ignore = (e: MouseEvent<HTMLElement>) => e.preventDefault();
  return (
    <Button
      ref={ref}
      {...rest}
      icon={loading ? <LoadingOutlined /> : icon}
      className={loading ? `${className ?? ''} ant-btn-loading`.trim() : className}
      aria-busy={loading || undefined}
      onClick={loading ? ignore : onClick}
    />
  );
});
