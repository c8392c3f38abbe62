import { useEffect } from 'react';
import { listen } from '../../api';
import { HEALTH_EVENT } from '../../store/health';
import { healthNotice, stopNotice, useNoticeStore } from '../../store/notices';

/** Keeps what the run told in the bell's notices, after its toast has faded. */
export function useNoticeFeed(): void {
  useEffect(() => {
    const stops = [
      listen(HEALTH_EVENT, (event) => useNoticeStore.getState().add(healthNotice(event))),
      listen('mx-environment', (event) => useNoticeStore.getState().add(stopNotice(event, new Date().toISOString()))),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);
}
