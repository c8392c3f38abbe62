import { SaveOutlined } from '@ant-design/icons';
import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { BusyButton } from './BusyButton';

describe('BusyButton', () => {
  it('shows it is busy and ignores clicks, then is named by its label alone again', () => {
    const onClick = vi.fn();
    const { rerender } = render(
      <BusyButton loading icon={<SaveOutlined />} onClick={onClick}>
        保存设置
      </BusyButton>,
    );
    const busy = screen.getByRole('button');
    expect(busy).toHaveClass('ant-btn-loading');
    expect(busy).toHaveAttribute('aria-busy', 'true');
    expect(busy.querySelector('.anticon-loading')).not.toBeNull();
    fireEvent.click(busy);
    expect(onClick).not.toHaveBeenCalled();

    rerender(
      <BusyButton loading={false} icon={<SaveOutlined />} onClick={onClick}>
        保存设置
      </BusyButton>,
    );
    const idle = screen.getByRole('button', { name: /^save 保存设置$/ });
    expect(idle).not.toHaveClass('ant-btn-loading');
    expect(idle).not.toHaveAttribute('aria-busy');
    expect(idle.querySelector('.anticon-loading')).toBeNull();
    fireEvent.click(idle);
    expect(onClick).toHaveBeenCalledTimes(1);
  });
});
