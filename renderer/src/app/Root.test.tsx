import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { Root } from './Root';

describe('Root', () => {
  it('shows the application name', () => {
    render(<Root />);
    expect(screen.getByRole('heading', { name: 'Tamri' })).toBeTruthy();
  });
});
