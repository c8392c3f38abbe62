import { SearchOutlined } from '@ant-design/icons';
import { AutoComplete, Input } from 'antd';
import { useQuery } from '@tanstack/react-query';
import { useMemo, useState } from 'react';
import type { Id } from '../../api';
import { accountsQuery, platformsQuery, shopsQuery } from '../../queries/lists';
import { useUiStore } from '../../store/ui';
import { SEARCH_NO_DATA, searchAccounts } from '../accounts/viewRules';

const NO_DATA_KEY = 'no-data';

/**
 * The top bar's search: accounts by label, shop name, remark, masked login hint and platform; a
 * hit opens its workspace. Orders, goods and mappings have no data yet, and the box says so.
 */
export function SearchBox() {
  const [query, setQuery] = useState('');
  const setView = useUiStore((s) => s.setView);
  const setActiveAccountId = useUiStore((s) => s.setActiveAccountId);
  const accounts = useQuery(accountsQuery).data;
  const platforms = useQuery(platformsQuery).data;
  const ids = useMemo(() => accounts?.map((a) => a.id) ?? [], [accounts]);
  // The shops are read only once something is typed: each account's are one call.
  const shops = useQuery({ ...shopsQuery(ids), enabled: query.trim() !== '' && ids.length > 0 }).data;

  const hits = useMemo(
    () => searchAccounts(query, accounts ?? [], shops ?? {}, platforms ?? []),
    [query, accounts, shops, platforms],
  );
  const options =
    query.trim() === ''
      ? []
      : [
          ...hits.map((hit) => ({
            value: String(hit.account.id),
            label: (
              <div className="mx-search-hit">
                <b>{hit.account.label}</b>
                {hit.detail ? <span>{hit.detail}</span> : null}
              </div>
            ),
          })),
          {
            value: NO_DATA_KEY,
            disabled: true,
            label: (
              <div className="mx-search-note">
                {hits.length === 0 ? `没有匹配的账号。${SEARCH_NO_DATA}` : SEARCH_NO_DATA}
              </div>
            ),
          },
        ];

  function open(value: string) {
    if (value === NO_DATA_KEY) return;
    const id: Id = Number(value);
    setQuery('');
    setActiveAccountId(id);
    setView('workspace');
  }

  return (
    <AutoComplete
      className="mx-search"
      value={query}
      options={options}
      onSearch={setQuery}
      onSelect={open}
      popupMatchSelectWidth={380}
    >
      <Input
        size="small"
        prefix={<SearchOutlined />}
        placeholder="搜索账号、订单号、商品或映射"
        aria-label="搜索"
        allowClear
      />
    </AutoComplete>
  );
}
