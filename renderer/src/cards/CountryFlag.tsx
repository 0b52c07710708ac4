export interface CountryFlagProps {
  countryCode: string | null | undefined;
  className?: string;
  imageClassName?: string;
  fallbackClassName?: string;
}

const TWO_LETTERS = /^[a-z]{2}$/;

/** The flag of a two-letter country code, or an empty slot of the same size for anything else. */
export function CountryFlag({ countryCode, className, imageClassName, fallbackClassName }: CountryFlagProps) {
  const code = typeof countryCode === 'string' ? countryCode.trim().toLowerCase() : '';
  return (
    <span className={className} aria-hidden="true">
      {TWO_LETTERS.test(code) ? (
        <span className={imageClassName ? `fi fi-${code} ${imageClassName}` : `fi fi-${code}`} />
      ) : (
        <span className={fallbackClassName} />
      )}
    </span>
  );
}
