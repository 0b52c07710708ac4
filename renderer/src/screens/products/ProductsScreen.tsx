import { PackageCard } from '../../cards/PackageCard';
import { StatusBlock } from '../../components/StatusBlock';
import { BackButton, TopBar, TopBarButton } from '../../components/TopBar';
import { useI18n } from '../../i18n/I18nProvider';
import { useFirstScrollTo } from '../useFirstScrollTo';

export interface ProductsScreenProps {
  onBack: () => void;
  onOpenStore: () => void;
  /** The account's plans as the account service sent them. */
  packages: readonly unknown[];
  productCatalog: readonly unknown[];
  selectedPackageIndex: number | null;
  onSelectPackage: (index: number) => void;
}

/** The account's plans; choosing one makes it and its first node the selection. */
export function ProductsScreen({ onBack, onOpenStore, packages, productCatalog, selectedPackageIndex, onSelectPackage }: ProductsScreenProps) {
  const { t } = useI18n();
  const activeCardRef = useFirstScrollTo<HTMLButtonElement>();
  return (
    <div className="products-screen">
      <section className="app-topbar-shell products-shell" aria-label={t('products.page.aria')}>
        <TopBar
          className="products-topbar"
          left={<BackButton label={t('products.back.aria')} onClick={onBack} />}
          title={t('products.title')}
          right={<TopBarButton label={t('products.store.aria')} iconClassName="fa-solid fa-shop" onClick={onOpenStore} />}
        />
        <div className="app-screen-body products-body">
          <div
            className={packages.length === 0 ? 'products-list products-list--empty' : 'products-list'}
            role="group"
            aria-label={t('products.list.aria')}
          >
            {packages.map((pkg, index) => {
              const isActive = index === selectedPackageIndex;
              return (
                <PackageCard
                  key={index}
                  pkg={pkg}
                  productCatalog={productCatalog}
                  className="products-row"
                  isActive={isActive}
                  buttonRef={isActive ? activeCardRef : undefined}
                  onClick={() => onSelectPackage(index)}
                />
              );
            })}
            {packages.length === 0 && (
              <StatusBlock iconClassName="fa-solid fa-box-open" title={t('products.empty.title')} text={t('products.empty.hint')} />
            )}
          </div>
        </div>
      </section>
    </div>
  );
}
