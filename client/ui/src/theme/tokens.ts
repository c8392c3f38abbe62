import type { ThemeConfig } from 'antd';
import { PALETTES, type ThemeKey } from './palettes';

const FONT_FAMILY =
  "-apple-system, BlinkMacSystemFont, 'SF Pro Text', 'PingFang SC', 'Hiragino Sans GB', 'Microsoft YaHei', sans-serif";

const CARD_SHADOW = '0 1px 2px rgba(26,29,31,.03)';

/** `#RRGGBB` at the given opacity, as CSS rgba(). */
export function withAlpha(hex: string, alpha: number): string {
  const n = Number.parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},${alpha})`;
}

/** The toolkit's design tokens for one theme; only the palette colours differ. */
export function themeConfig(theme: ThemeKey): ThemeConfig {
  const p = PALETTES[theme];
  return {
    token: {
      colorPrimary: p.primary,
      colorInfo: p.primary,
      colorLink: p.primaryActive,
      colorSuccess: '#2C7052',
      colorWarning: '#94600E',
      colorError: '#A8261B',
      colorBgLayout: '#F4F4F1',
      colorBgContainer: '#FFFFFF',
      colorBgElevated: '#FFFFFF',
      colorBorder: '#E4E3DE',
      colorBorderSecondary: '#EFEEE9',
      colorText: '#191C1B',
      colorTextSecondary: '#3F4441',
      colorTextTertiary: '#6B706C',
      colorTextQuaternary: '#99A09A',
      fontFamily: FONT_FAMILY,
      fontSize: 13,
      borderRadius: 7,
      borderRadiusLG: 10,
      controlHeight: 31,
      controlHeightSM: 26,
      lineHeight: 1.55,
      wireframe: false,
    },
    components: {
      Layout: {
        siderBg: '#FAF9F5',
        lightSiderBg: '#FAF9F5',
        headerBg: '#FBFAF6',
        headerHeight: 54,
        headerPadding: '0 22px',
        bodyBg: '#F4F4F1',
      },
      Menu: {
        itemBg: 'transparent',
        subMenuItemBg: 'transparent',
        itemSelectedBg: p.tint,
        itemSelectedColor: p.primaryActive,
        itemHoverBg: '#F0EDE6',
        itemColor: '#3F4441',
        itemHeight: 34,
        itemBorderRadius: 8,
        itemMarginInline: 0,
        itemMarginBlock: 2,
        groupTitleColor: '#99A09A',
        groupTitleFontSize: 10,
        iconSize: 16,
        collapsedIconSize: 16,
      },
      Card: {
        headerHeight: 44,
        headerHeightSM: 44,
        headerFontSize: 13.5,
        headerFontSizeSM: 13.5,
        headerBg: 'transparent',
        bodyPadding: 16,
        bodyPaddingSM: 16,
        boxShadowTertiary: CARD_SHADOW,
      },
      Table: {
        headerBg: '#FAF9F5',
        headerColor: '#6B706C',
        headerSplitColor: '#E4E3DE',
        rowHoverBg: '#FCFAF6',
        cellPaddingBlock: 11,
        cellPaddingInline: 14,
        cellPaddingBlockSM: 11,
        cellPaddingInlineSM: 14,
        borderColor: '#EFEEE9',
        cellFontSize: 12.5,
        cellFontSizeSM: 12.5,
      },
      Button: {
        paddingInline: 12,
        paddingInlineSM: 12,
        fontWeight: 400,
        defaultShadow: 'none',
        primaryShadow: 'none',
        dangerShadow: 'none',
      },
      Tag: {
        fontSizeSM: 11,
        defaultBg: '#F0EDE6',
        defaultColor: '#3F4441',
      },
      Input: {
        activeBorderColor: p.primary,
        hoverBorderColor: '#D4D0C6',
        // The focus ring follows the palette (blue gives rgba(47,78,128,.1)).
        activeShadow: `0 0 0 3px ${withAlpha(p.primary, 0.1)}`,
      },
      Statistic: {
        contentFontSize: 26,
        titleFontSize: 11.5,
      },
      Segmented: {
        itemSelectedBg: '#1F2422',
        itemSelectedColor: '#FFFFFF',
        trackBg: '#FFFFFF',
      },
      Descriptions: {
        labelBg: '#FAF9F5',
      },
    },
  };
}

export { CARD_SHADOW };
