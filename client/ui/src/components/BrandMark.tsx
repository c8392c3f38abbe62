export function BrandMark() {
  return <div className="mx-brand-mark">M</div>;
}
